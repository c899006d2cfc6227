/*
 * Decides which connections and requests the service answers. peer_allowed judges the remote
 * address by range, parsing it as IPv4 first and IPv6 second. host_header_name reduces a Host
 * header to a bare lower-case name, and both HostNames::add and HostNames::allows go through it,
 * so stored names and asked names compare in the same form. origin_allowed compares a POST's
 * Origin authority with the Host header. address_names supplies further names to add, and
 * unknown_host_text the refusal for a name not allowed.
 */
#include "server/http/access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "common/lang.h"
#include "common/text.h"

namespace quillmere {

namespace {

bool in_v4_home_range(const in_addr& address) {
    std::uint32_t a = ntohl(address.s_addr);
    auto in = [&](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8)       // 127.0.0.0/8 loopback
           || in(0x0A000000, 8)    // 10.0.0.0/8
           || in(0xAC100000, 12)   // 172.16.0.0/12
           || in(0xC0A80000, 16)   // 192.168.0.0/16
           || in(0xA9FE0000, 16);  // 169.254.0.0/16 link-local
}

// "host:port" of an Origin such as "http://host:port", lower-cased; empty when it names none.
std::string origin_authority(std::string_view origin) {
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = origin.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('/'));
    return ascii_lower(rest);
}

constexpr std::string_view local_suffix = ".local";

// Allows only letters, digits, '-', '.' and '_', from 1 to 253 characters, so quotes, spaces and
// markup are never echoed.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

}  // namespace

bool peer_allowed(std::string_view remote_address) {
    // "fe80::1%eth0" is judged as "fe80::1".
    std::string text(remote_address.substr(0, remote_address.find('%')));  // the zone says nothing of the range
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return in_v4_home_range(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    const auto* b = v6.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7 unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
    // An IPv4 peer on an IPv6 socket arrives as ::ffff:a.b.c.d. Its last four bytes are already in
    // network order and are judged by the IPv4 ranges.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4.s_addr, b + 12, 4);
        return in_v4_home_range(v4);
    }
    // Every other address is refused, including global ones and text that parses as neither
    // family.
    return false;
}

bool origin_allowed(std::string_view origin, std::string_view host) {
    if (origin.empty()) return true;
    auto authority = origin_authority(origin);
    return !authority.empty() && authority == ascii_lower(host);
}

std::string host_header_name(std::string_view host) {
    host = trim(host);
    std::string_view name;
    // A bracketed literal may be followed only by ":port". "[::1]x" or a missing ']' gives empty.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        name = host.substr(1, close - 1);
        auto rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
    } else {
        // Without brackets the port is whatever follows the last ':', so "studio:8484" gives
        // "studio". A name without ':' is kept whole.
        name = host.substr(0, host.rfind(':'));
        if (name.find(':') != std::string_view::npos) return {};  // an IPv6 literal needs brackets
    }
    // One trailing dot is dropped, so "studio.local." and "studio.local" meet the same entry.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return ascii_lower(name);
}

bool is_address_literal(std::string_view name) {
    std::string text(name.substr(0, name.find('%')));
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// "localhost" is added before any given name, so it is allowed even with an empty list.
HostNames::HostNames(const std::vector<std::string>& names) {
    add("localhost");
    for (const auto& name : names) add(name);
}

void HostNames::add(std::string_view name) {
    std::string lower = host_header_name(name);
    if (lower.empty()) return;
    std::string bare = lower;
    // Each name is stored in three forms. "Studio.local" adds "studio.local", "studio" and
    // "studio.local" again, which the set keeps once; "studio" likewise adds "studio.local".
    if (bare.size() > local_suffix.size() && bare.ends_with(local_suffix)) bare.resize(bare.size() - local_suffix.size());
    // names_ is locked because names can be added while requests are being checked.
    std::lock_guard guard(lock_);
    names_.insert(lower);
    names_.insert(bare);
    names_.insert(bare + std::string(local_suffix));
}

bool HostNames::allows(std::string_view host_header) const {
    std::string name = host_header_name(host_header);
    if (name.empty()) return false;
    // Any address literal passes without consulting names_, which decides only for names.
    if (is_address_literal(name)) return true;
    std::lock_guard guard(lock_);
    return names_.contains(name);
}

std::vector<std::string> address_names() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, no names are returned.
    if (getifaddrs(&list) != 0) return names;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
        // getnameinfo needs the exact size of the address structure of its family.
        socklen_t size = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a reverse name fail instead of yielding its numeric
        // form, so only names are collected. A failure for one address does not stop the others.
        if (getnameinfo(a->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0) names.emplace_back(host);
    }
    freeifaddrs(list);
    return names;
}

std::string unknown_host_text(std::string_view host_header) {
    std::string name = host_header_name(host_header);
    // The name goes back into the answer only when it is a plain host name.
    if (!is_plain_name(name)) name = "NAME";
    // tr picks the German or the English text; {0} appears twice, in the sentence and in the
    // option to type.
    return tr("Dieser Dienst antwortet nicht unter dem Namen „{0}“, nur unter seiner IP-Adresse, „localhost“ und "
              "den Namen dieses Rechners. Einen weiteren Namen mit --host-alias {0} zulassen.",
              "This service does not answer to the name \"{0}\", only to its IP address, \"localhost\" and this "
              "computer's names. Allow another name with --host-alias {0}.",
              name) +
           "\n";
}

}  // namespace quillmere
