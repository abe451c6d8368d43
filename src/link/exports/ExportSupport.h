#pragma once

// Shared helpers of the exported functions: copying strings across the C
// boundary and keeping exceptions on this side of it.

#include "link/library/Error.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace gossway::exports {

inline std::string arg(const char *text) { return text ? std::string(text) : std::string(); }

// A malloc'ed copy the caller releases with gossway_free; NULL when out of memory.
inline char *copyOut(const std::string &text)
{
    char *p = static_cast<char *>(std::malloc(text.size() + 1));
    if (!p)
        return nullptr;
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

inline void setError(char **err, const std::string &message)
{
    if (err)
        *err = copyOut(message);
}

// Compact JSON; a value that cannot be encoded gives {"error":"<message>"}.
inline char *jsonOut(const nlohmann::ordered_json &value)
{
    try {
        return copyOut(value.dump());
    } catch (const std::exception &e) {
        return copyOut("{\"error\":" + nlohmann::json(std::string(e.what())).dump(-1, ' ', false,
                                                                                   nlohmann::json::error_handler_t::replace)
                       + "}");
    }
}

// Runs the body; an escaping exception becomes the call's failure.
template <class T, class Body>
T guarded(char **err, T failure, Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::exception &e) {
        setError(err, std::string("internal error: ") + e.what());
    } catch (...) {
        setError(err, "internal error");
    }
    return failure;
}

} // namespace gossway::exports
