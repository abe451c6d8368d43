#pragma once

#include <QString>
#include <optional>

namespace kestrow {

// Whether keystrokes go straight to the terminal or the prompt composer is
// open and takes them.
enum class TerminalInputMode { keyboard, prompt };

inline QString rawText(TerminalInputMode mode)
{
    return mode == TerminalInputMode::prompt ? QStringLiteral("prompt") : QStringLiteral("keyboard");
}

// Exactly "keyboard" or "prompt"; anything else is no mode.
inline std::optional<TerminalInputMode> terminalInputModeFromRaw(const QString &text)
{
    if (text == QLatin1String("keyboard"))
        return TerminalInputMode::keyboard;
    if (text == QLatin1String("prompt"))
        return TerminalInputMode::prompt;
    return std::nullopt;
}

} // namespace kestrow
