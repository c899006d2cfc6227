// Who the service answers: peers of the home network only, and only requests that name this
// computer in their Host header, so that a web page elsewhere cannot reach the service through a
// name it rebinds to a home address (DNS rebinding), nor post to it from the user's browser.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Only the home network is served: loopback, private (RFC 1918, fc00::/7) and link-local peers.
// IPv6 addresses may carry a zone ("fe80::1%eth0"), as link-local peers arrive.
bool peer_allowed(std::string_view remote_address);

// A browser's cross-site POST carries the other site's Origin: allowed only when the Origin's
// host (and port) equals the Host header, or when there is no Origin (curl, scripts).
bool origin_allowed(std::string_view origin, std::string_view host);

// The name a Host header asks for: lower case, without port and trailing dot; an IPv6 literal
// keeps its brackets off ("[::1]:8484" gives "::1"). Empty when the header is malformed.
std::string host_header_name(std::string_view host);

// True for an IPv4 or IPv6 address literal.
bool is_address_literal(std::string_view name);

// The names the service answers to: every address literal, "localhost", this computer's own
// names (each with and without ".local") and the names given with --host-alias.
class HostNames {
public:
    explicit HostNames(const std::vector<std::string>& names = {});

    void add(std::string_view name);
    bool allows(std::string_view host_header) const;

private:
    mutable std::mutex lock_;
    std::set<std::string> names_;
};

// The names the network gives this computer's interface addresses (reverse look-ups). They may
// wait on the network: call this off the serving thread.
std::vector<std::string> address_names();

// The one-line refusal for a Host header that names none of these; it names the option.
std::string unknown_host_text(std::string_view host_header);

}  // namespace quillmere
