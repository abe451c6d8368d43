#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <variant>

namespace kestrow {

class UserDefaults;

// The choice between the quorl the user installed on this computer and the
// built-in one, asked once when the installed one is older and remembered
// for exactly that program and version text ("thisMacQuorlChoice").
namespace QuorlVersionChoice {

enum class Pick { installed, bundled };
QString rawText(Pick pick);
std::optional<Pick> pickFromRaw(const QString &text);

struct Question {
    QString installedPath;
    QString installedVersion;
    QString bundledVersion;
    bool operator==(const Question &) const = default;
};

struct Stored {
    QString path;
    QString version;
    Pick pick = Pick::installed;
    bool operator==(const Stored &) const = default;

    static const QString kKey;
    // None when absent or unreadable (an unreadable value is left in place).
    static std::optional<Stored> load(const UserDefaults &defaults);
    // Remembers the answer to `question`, replacing any earlier one.
    static void save(UserDefaults &defaults, const Question &question, Pick pick);
    static void forget(UserDefaults &defaults);
};

struct Version {
    qint64 major = 0;
    qint64 minor = 0;
    qint64 patch = 0;
    auto operator<=>(const Version &) const = default;
};

// The first space-separated word that starts with a number, read as
// major.minor[.patch]; none with fewer than two numbers.
std::optional<Version> parseVersion(const std::optional<QString> &text);

// What to run on this computer once quorl was detected (with the built-in
// quorl's folder last on the search path).
struct UseDetected {
    bool operator==(const UseDetected &) const = default;
};
using Decision = std::variant<UseDetected, Pick, Question>;

Decision decide(const std::optional<QString> &detectedPath, const std::optional<QString> &detectedVersion,
                const QString &bundledPath, const std::optional<QString> &bundledVersion,
                const std::optional<Stored> &stored);

} // namespace QuorlVersionChoice
} // namespace kestrow
