#pragma once
// Errors as values. An Error carries the exact text that reaches the log or a peer, plus the
// underlying error_code when there is one (so callers can still ask "was this a timeout?").
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace kw {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(std::string text, boost::system::error_code code)
        : text_(std::move(text)), code_(code) {}
    // An error whose text is the code's message, lower-cased at the first letter as our
    // messages are ("connection refused", not "Connection refused").
    static Error from(boost::system::error_code code);
    // "prefix: cause" keeping the cause's code, as a wrapped error.
    static Error wrap(std::string_view prefix, const Error& cause);

    const std::string& text() const noexcept { return text_; }
    boost::system::error_code code() const noexcept { return code_; }

private:
    std::string text_;
    boost::system::error_code code_;
};

// Lets boost::system::result<T, Error>::value() throw when misused.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T> using Result = boost::system::result<T, Error>;
using Status = Result<void>;

// The text of an error_code as our log lines print it: the library's message with its first
// letter lower-cased.
std::string describe(boost::system::error_code code);

} // namespace kw
