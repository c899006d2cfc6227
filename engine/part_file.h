// The file an output is written to until it is complete: the whole output name plus ".part"
// ("01.flac.part"), so that outputs of one source in different formats never share it. It is
// created before any work is done, so an output that cannot be written is found at once, and it
// is locked while written, so that a second conversion of the same output is refused instead of
// writing into the same file. The lock is advisory and dies with its process: a file left by a
// killed run is simply taken over.
#pragma once

#include <filesystem>
#include <vector>

#include "common/beneath.h"
#include "common/error.h"
#include "common/posix.h"

namespace quillmere {

// What a conversion does with an output that exists already.
enum class Existing { Keep, Replace };

// The output exists already and was left alone: "existiert schon: {}" / "already exists: {}".
class OutputExists : public Error {
public:
    using Error::Error;
};

// "<output>.part".
std::filesystem::path part_path(const std::filesystem::path& output);

class PartFile {
public:
    // Creates the output's folder (with all missing parents) and the ".part" file, and locks it.
    // Everything is made by descriptor beneath the folder `beneath` (see common/beneath.h), which
    // `output` must lie below: the service's target. Empty `beneath` stands for the output's own
    // folder (its nearest existing one, as the command line writes into the folder it is given).
    // Fails, leaving nothing behind that it made:
    // - OutputExists when something is at `output` already and `existing` is Keep;
    // - when another conversion holds the lock ("… wird gerade von einer anderen Umwandlung
    //   geschrieben" / "… is being written by another conversion");
    // - when `source` would be overwritten by either name;
    // - naming the link when a folder on the way below `beneath` is a symbolic link ("… ist ein
    //   Verweis; …" / "… is a link; …"), and when `output` does not lie below `beneath`;
    // - with the file's name and the system's reason when the folder or file cannot be created
    //   (a symbolic link in place of the ".part" file is never followed).
    PartFile(const std::filesystem::path& output, const std::filesystem::path& source, Existing existing,
             const std::filesystem::path& beneath = {});
    // Without commit(): removes the ".part" file (still holding its lock, so never another
    // conversion's) and the folders the constructor created, when they are empty.
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Renames the finished file to the output, in the same folder by its descriptor, and releases
    // it. With Keep, an output that appeared meanwhile is not replaced: OutputExists, and the
    // ".part" file goes.
    void commit();

private:
    void remove_created_folders() noexcept;

    std::filesystem::path output_;
    std::filesystem::path path_;
    Existing existing_;
    Beneath root_;
    Fd folder_;               // the output's folder, beneath root_
    std::string name_;        // the output's name in folder_
    std::string part_name_;   // the ".part" file's name in folder_
    Fd fd_;
    bool committed_ = false;
    std::vector<std::filesystem::path> created_;  // relative to root_, outermost first
};

}  // namespace quillmere
