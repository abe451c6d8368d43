#pragma once

#include <QByteArray>
#include <QString>

namespace kestrow {

// Bracketed-paste markers around a prompt, and the Return sent after it.
inline constexpr char kPasteStartMarker[] = "\x1b[200~";
inline constexpr char kPasteEndMarker[] = "\x1b[201~";

// One carriage return, sent on its own after the prompt block.
const QByteArray &promptTrailer();

// The bytes a finished prompt becomes when typed into a terminal: one block,
// line breaks as CR, control characters removed (so the text can never carry
// an escape sequence or close a bracketed paste early), each line in NFC, and
// wrapped in the paste markers when `bracketedPaste`. Empty when the text is
// blank. Pure; safe on any thread.
QByteArray promptData(const QString &text, bool bracketedPaste);

} // namespace kestrow
