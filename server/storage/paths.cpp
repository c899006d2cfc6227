#include "server/storage/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "engine/plan.h"
#include "server/storage/setup.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

constexpr std::size_t copy_block_bytes = 4'194'304;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

void copy_file(const fs::path& from, const fs::path& to, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report) {
    std::error_code ec;
    const auto size = fs::file_size(from, ec);
    if (ec) throw std::system_error(ec, path_text(from));
    if (auto existing = fs::file_size(to, ec); !ec && existing == size) {
        copied += size;
        report(copied);
        return;
    }
    fs::create_directories(to.parent_path(), ec);
    if (ec) throw std::system_error(ec, path_text(to.parent_path()));

    Descriptor in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw std::system_error(last_error(), path_text(from));
    const fs::path temporary = to.parent_path() / ("." + to.filename().string() + ".kopie");
    // A temporary left by a failed copy is replaced; one that is a link is removed, never
    // written through.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw std::system_error(last_error(), path_text(temporary));
    Descriptor out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (out.fd < 0) throw std::system_error(last_error(), path_text(temporary));

    auto block = std::make_unique<char[]>(copy_block_bytes);
    while (true) {
        std::size_t filled = 0;
        while (filled < copy_block_bytes) {
            ssize_t n = ::read(in.fd, block.get() + filled, copy_block_bytes - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(last_error(), path_text(from));
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled == 0) break;
        if (const std::error_code ec = write_all(out.fd, block.get(), filled)) throw std::system_error(ec, path_text(to));
        copied += filled;
        report(copied);
        if (filled < copy_block_bytes) break;
    }
    if (::fsync(out.fd) != 0) throw std::system_error(last_error(), path_text(to));
    if (::close(out.fd) != 0) {
        out.fd = -1;
        throw std::system_error(last_error(), path_text(to));
    }
    out.fd = -1;
    if (::rename(temporary.c_str(), to.c_str()) != 0) throw std::system_error(last_error(), path_text(to));
}

}  // namespace

fs::path checked_path(std::string_view text, const std::vector<fs::path>& roots) {
    const fs::path given(text);
    for (const auto& part : given)
        if (part == "..") throw Error(tr("ungültiger Pfad", "invalid path"));
    std::error_code ec;
    fs::path resolved = fs::canonical(given, ec);
    if (ec) fail_with_cause(tr("Pfad nicht gefunden", "path not found"), ec);
    auto inside = [&](const fs::path& p) {
        return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return lies_within(p, root); });
    };
    if (inside(resolved)) return resolved;
    // Absolute without resolving links; "." components dropped (".." was refused above).
    fs::path absolute;
    for (const auto& part : fs::absolute(given))
        if (part != "." && !part.empty()) absolute /= part;
    if (inside(absolute)) return absolute;
    throw Error(tr("Pfad liegt außerhalb der freigegebenen Ordner", "path lies outside the shared folders"));
}

bool is_skipped_name(const fs::path& name) {
    if (is_hidden_name(name)) return true;
    const std::string& text = name.native();
    if (text.empty()) return false;
    const char first = text.front();
    return first == '#' || first == '$' || first == '@' || text == "System Volume Information";
}

void copy_tree(const fs::path& from, const fs::path& to, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report) {
    std::error_code ec;
    const auto kind = fs::status(from, ec);
    if (ec) throw std::system_error(ec, path_text(from));
    if (!fs::is_directory(kind)) return copy_file(from, to, copied, report);

    fs::create_directories(to, ec);
    if (ec) throw std::system_error(ec, path_text(to));
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!is_skipped_name(it->path().filename())) entries.push_back(it->path());
    if (ec) throw std::system_error(ec, path_text(from));
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) copy_tree(entry, to / entry.filename(), copied, report);
}

}  // namespace quillmere
