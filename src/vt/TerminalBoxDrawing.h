#pragma once

#include <QColor>
#include <QRectF>

#include <cstdint>

class QPainter;

namespace kestrow {

// Box-drawing lines (U+2500–257F), block elements (U+2580–259F) and the
// Powerline symbols (U+E0A0–E0A3, U+E0B0–E0B3) are drawn by the terminal
// rather than taken from the font: a font's glyphs stop short of the cell's
// edges (or overhang them), so the borders of full-screen programs would show
// gaps between rows. Drawn here they run edge to edge and line up across
// cells whatever the font.
bool isTerminalDrawnGlyph(uint32_t code);

// Draws `code` (one for which isTerminalDrawnGlyph is true) filling `cell`,
// in `colour`. Shared edges of neighbouring cells round to the same pixel,
// so lines continue from cell to cell without a seam.
void drawTerminalGlyph(QPainter &painter, uint32_t code, const QRectF &cell, const QColor &colour);

} // namespace kestrow
