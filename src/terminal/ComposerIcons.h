#pragma once

#include <QColor>
#include <QIcon>

namespace kestrow {

// The composer's small symbols, drawn in one colour so they need no icon
// theme: the prompt bubble, close, plus, paste, send arrow, document, photo
// and the help mark.
enum class ComposerIcon { textBubble, xmark, plus, paste, arrowUp, document, photo, questionCircle };

QIcon composerIcon(ComposerIcon kind, const QColor &color, int side);

} // namespace kestrow
