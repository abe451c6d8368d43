#pragma once

#include <expected>
#include <string>

namespace gossway {

// An error of the link library: one message. Wrapping puts a prefix in front
// and keeps the cause's text, so the exported functions can hand it on as is.
struct Error {
    std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message)
{
    return std::unexpected<Error>(Error{std::move(message)});
}

// "prefix" + cause, the way every layer adds its context.
inline std::unexpected<Error> wrap(const std::string &prefix, const Error &cause)
{
    return fail(prefix + cause.message);
}

} // namespace gossway
