#pragma once

#include "core/Result.h"

#include <QString>
#include <expected>

namespace kestrow {

// The error of every link binding. `bridge` carries the library's message
// unchanged; the other cases have fixed sentences.
struct GosswayError {
    enum class Kind { bridge, unavailable, invalidResponse };

    Kind kind = Kind::invalidResponse;
    QString message; // bridge only

    static GosswayError bridge(QString message) { return {Kind::bridge, std::move(message)}; }
    static GosswayError unavailable() { return {Kind::unavailable, {}}; }
    static GosswayError invalidResponse() { return {Kind::invalidResponse, {}}; }

    // The sentence an alert shows.
    QString description() const;
    Error toError() const { return Error(description()); }

    bool operator==(const GosswayError &) const = default;
};

template <class T = void>
using GosswayResult = std::expected<T, GosswayError>;

} // namespace kestrow
