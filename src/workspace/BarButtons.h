#pragma once

#include <QSize>
#include <QString>

class QToolButton;
class QWidget;

namespace kestrow::workspace {

// The tab bar's and screen row's borderless symbol buttons: `symbol` drawn
// as its glyph, `tooltip` also the accessible name, reached with Tab.
QToolButton *iconButton(QWidget *parent, const QString &symbol, const QString &tooltip, QSize size);
// The button's symbol in the accent colour (the active screen) or faded ink.
void setButtonInk(QToolButton *b, bool accent);

} // namespace kestrow::workspace
