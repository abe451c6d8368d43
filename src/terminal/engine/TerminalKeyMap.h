#pragma once

#include "terminal/engine/TerminalInput.h"

#include <optional>

class QKeyEvent;

namespace kestrow {

// What a key press means to the terminal: a key the terminal encodes, a
// character (with the modifiers that change it), or nothing of its own.
struct TerminalKeyPress {
    std::optional<TerminalKey> key;
    char32_t character = 0;
    TerminalModifiers modifiers = NoModifier;
};

std::optional<TerminalKeyPress> terminalKeyPress(const QKeyEvent &event);

} // namespace kestrow
