#pragma once

// Workspace thumbnails: the main thread copies the visible cells of each pane
// terminal (capturePane), a worker renders them into small images
// (TerminalSnapshot::render, renderPicture). Rendering touches no widget,
// terminal or shared object, so any number may run at once on any thread.

#include "quorl/session/WorkspacePicture.h"
#include "terminal/TerminalPalette.h"

#include <QFont>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QString>

namespace kestrow {
class TerminalCore;
}

namespace kestrow::workspace {

namespace TerminalSnapshot {

// One character cell as captured.
struct Cell {
    QString text;
    RGB fg;
    RGB bg;
    bool bold = false;
    int width = 1; // 1; 2 for a wide character; 0 for the cell it covers
    bool operator==(const Cell &) const = default;
};
using Grid = QList<QList<Cell>>;

struct Metrics {
    QFont font;
    QFont bold;
    double cellWidth = 0;
    double lineHeight = 0;
    double descent = 0;
};

// The monospace font at the size that lets `columns` columns span about 720
// points (12 points when they fit, never below 2).
Metrics fontMetrics(int columns);

// The grid as an sRGB image with alpha, one pixel per point; null when the
// size is not usable. Only the palette's background is used.
QImage render(const Grid &rows, int columns, int rowCount, const TerminalPalette &palette);

// Reads the monospace system font; call once on the main thread before
// rendering elsewhere.
void prepareFonts();

} // namespace TerminalSnapshot

// The copy of one pane that the render needs.
struct PaneCapture {
    QRectF unitFrame;
    TerminalSnapshot::Grid rows;
    int columns = 0;
    int rowCount = 0;
};

// One engine cell resolved against the palette: inverse swaps the roles,
// bold brightens colours 0–6, dim halves the foreground toward the
// background, NUL reads as a space.
TerminalSnapshot::Cell resolveCell(const TerminalCore &core, int row, int column, const TerminalPalette &palette);

// The visible rows of a terminal, `unitFrame` being where its pane lies.
PaneCapture capturePane(const TerminalCore &core, QRectF unitFrame, const TerminalPalette &palette);

// Renders every capture and keeps those that gave an image, in order. Off
// the main thread.
WorkspacePicture renderPicture(const QList<PaneCapture> &captures, const TerminalPalette &palette, double aspect);

} // namespace kestrow::workspace
