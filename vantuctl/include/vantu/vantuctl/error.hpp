// The error of vantuctl's commands: a top message over an ordered chain of
// causes, each wrapping step adding its context on top, and the report that
// the program prints before it exits with status 1.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantu::ctl {

struct CtlError {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    CtlError() = default;
    explicit CtlError(std::string top) : message(std::move(top)) {}
    CtlError(std::string top, std::vector<std::string> chain) : message(std::move(top)), causes(std::move(chain)) {}

    // Any error value with `to_string()`, as a chain of one.
    template <class E>
    requires requires(const E& e) { e.to_string(); }
    static CtlError from(const E& error) { return CtlError(error.to_string()); }

    // This error under a new top message: the old message becomes the first cause.
    CtlError context(std::string top) && {
        causes.insert(causes.begin(), std::move(message));
        message = std::move(top);
        return std::move(*this);
    }
};

// "Error: {message}\n", then, when there are causes, a blank line,
// "Caused by:" and one entry per cause: a single cause indented by four
// blanks, several numbered from 0 in a field of five ("    0: ...") with
// continuation lines indented by seven blanks.
std::string error_report(const CtlError& error);

}  // namespace vantu::ctl
