/*
 * Builds and reads chains of nested errors. The fail functions throw the cause first and catch it,
 * so that std::throw_with_nested attaches it inside the outer Error. error_chain unwraps that
 * nesting by rethrowing level by level. error_text and error_report only format the list it
 * returns.
 */
#include "common/error.h"

namespace quillmere {

void fail_with_cause(std::string message, std::string cause) {
    // The cause must be the exception being handled for throw_with_nested to capture it, hence the
    // throw and catch.
    try {
        throw Error(std::move(cause));
    } catch (...) {
        std::throw_with_nested(Error(std::move(message)));
    }
}

void fail_with_cause(std::string message, std::error_code code) {
    fail_with_cause(std::move(message), code.message());
}

void fail_with_current(std::string message) { std::throw_with_nested(Error(std::move(message))); }

std::vector<std::string> error_chain(const std::exception& e) {
    std::vector<std::string> chain{e.what()};
    const std::exception* current = &e;
    while (true) {
        try {
            // Returns when *current holds no nested exception; otherwise the nested one is thrown
            // into the handlers below.
            std::rethrow_if_nested(*current);
            return chain;
        } catch (const std::exception& cause) {
            chain.emplace_back(cause.what());
            // `cause` stays alive only inside this handler, so walk on from a copy of its chain.
            auto rest = error_chain(cause);
            // The first entry of rest is the cause's own message, already added above, so it is
            // skipped.
            chain.insert(chain.end(), rest.begin() + 1, rest.end());
            return chain;
        } catch (...) {
            chain.emplace_back("unknown error");
            return chain;
        }
    }
}

std::string error_text(const std::exception& e) {
    std::string text;
    for (const auto& part : error_chain(e)) {
        if (!text.empty()) text += ": ";
        text += part;
    }
    return text;
}

std::string error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_text(ex);
    } catch (...) {
        return "unknown error";
    }
}

std::string error_report(const std::exception& e) {
    auto chain = error_chain(e);
    std::string out = "Error: " + chain.front() + "\n";
    if (chain.size() > 1) {
        out += "\nCaused by:\n";
        for (size_t i = 1; i < chain.size(); ++i) out += "    " + chain[i] + "\n";
    }
    return out;
}

}  // namespace quillmere
