#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace gossway {

// An error of the link library: one message. Wrapping puts a prefix in front
// and keeps the cause's text, so the exported functions can hand it on as is.
struct Error {
    std::string message;
};

// The failure side of a Result.
struct Unexpected {
    explicit Unexpected(Error e) : err(std::move(e)) {}
    Error err;
};

// A value or an Error. The library keeps its own small type rather than
// std::expected so that it also builds with the clang of the fuzz build.
template <class T = void>
class [[nodiscard]] Result {
public:
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result>
                 && !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
    Result(U &&value) : m_v(std::in_place_index<0>, std::forward<U>(value))
    {
    }
    Result(Unexpected u) : m_v(std::in_place_index<1>, std::move(u.err)) {}

    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T &operator*() & { return std::get<0>(m_v); }
    const T &operator*() const & { return std::get<0>(m_v); }
    T &&operator*() && { return std::get<0>(std::move(m_v)); }
    T *operator->() { return &std::get<0>(m_v); }
    const T *operator->() const { return &std::get<0>(m_v); }
    T &value() & { return std::get<0>(m_v); }
    const T &value() const & { return std::get<0>(m_v); }
    const Error &error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unexpected u) : m_error(std::move(u.err)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    const Error &error() const { return m_error; }

private:
    Error m_error;
    bool m_failed = false;
};

inline Unexpected fail(std::string message) { return Unexpected(Error{std::move(message)}); }

// "prefix" + cause, the way every layer adds its context.
inline Unexpected wrap(const std::string &prefix, const Error &cause) { return fail(prefix + cause.message); }

// A socket call's errno in the words the link's messages use.
inline std::string errnoText(int e)
{
    switch (e) {
    case ECONNREFUSED:
        return "connection refused";
    case ETIMEDOUT:
        return "i/o timeout";
    case ECONNRESET:
        return "connection reset by peer";
    case EPIPE:
        return "broken pipe";
    default:
        return std::strerror(e);
    }
}

} // namespace gossway
