#pragma once

#include <QString>
#include <expected>

namespace kestrow {

// An error carries the sentence the user sees; `code` lets callers tell cases
// apart without comparing sentences.
struct Error {
    QString message;
    int code = 0;

    Error() = default;
    explicit Error(QString m, int c = 0) : message(std::move(m)), code(c) {}
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(QString message, int code = 0)
{
    return std::unexpected<Error>(Error(std::move(message), code));
}

} // namespace kestrow
