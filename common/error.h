// The service's error type: a user-visible message, with the error that caused it nested inside
// (std::throw_with_nested), so a failure reads "what we tried: why it failed: deeper reason".
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quillmere {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws Error(message) with Error(cause) as its cause.
[[noreturn]] void fail_with_cause(std::string message, std::string cause);

// Throws Error(message) with the system's text for `code` as its cause.
[[noreturn]] void fail_with_cause(std::string message, std::error_code code);

// Throws Error(message) with the exception being handled as its cause; call inside a catch block.
[[noreturn]] void fail_with_current(std::string message);

// The message of `e` followed by the messages of its causes, outermost first.
std::vector<std::string> error_chain(const std::exception& e);

// The chain joined by ": ", as answers and log lines show it.
std::string error_text(const std::exception& e);
std::string error_text(std::exception_ptr e);

// What main prints for a failed run: "Error: message" and, when there are causes, a blank line,
// "Caused by:" and one indented line per cause. Ends with a line feed.
std::string error_report(const std::exception& e);

}  // namespace quillmere
