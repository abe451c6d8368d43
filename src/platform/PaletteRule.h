#pragma once

#include <QPalette>
#include <functional>

class QWidget;

namespace kestrow {

// A colour of one palette role, worked out from the palette a widget
// inherits: its parent's, or the application's for a window.
using PaletteRule = std::function<QColor(const QPalette &inherited)>;

// Gives `role` of the widget's palette the colour `rule` works out, now and
// again whenever the palette above it changes (the desktop switching between
// dark and light while the window is open), so a colour derived from the
// scheme at creation never outlives that scheme. A later rule for the same
// role replaces the earlier one; the rules live as long as the widget.
void setPaletteRule(QWidget *widget, QPalette::ColorRole role, PaletteRule rule);

// Applies a widget's style sheet again whenever the application's palette
// changes: a widget polished through a style sheet keeps a copy of the
// palette it was polished under, and its text would keep the old scheme.
void restyleOnPaletteChange(QWidget *widget);

// The inherited colour of `from` at the given opacity: the quieter inks of
// secondary and tertiary text, which keep the scheme's contrast direction.
PaletteRule fadedInk(QPalette::ColorRole from, qreal opacity);

} // namespace kestrow
