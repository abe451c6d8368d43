#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QLabel;
class QToolButton;
class QWidget;

// Small shared pieces of the file viewer's views: fonts by text style, the
// symbols standing in for the platform's named images, notices and empty
// states. Main thread.
namespace kestrow::files::style {

QFont caption(const QWidget *w);      // one step below the body size
QFont caption2(const QWidget *w);     // two steps below
QFont callout(const QWidget *w);
QFont monospaced(QFont f);

// A symbol drawn from its name ("folder", "doc", "xmark", …) in `color`.
QIcon symbol(const QString &name, const QColor &color, int size = 16);

QColor secondary(const QWidget *w);
QColor tertiary(const QWidget *w);
// Gives a label (or a line) the secondary or tertiary ink for good: it
// follows the palette when the desktop switches between dark and light.
void setSecondaryInk(QWidget *w);
void setTertiaryInk(QWidget *w);
QColor accent(const QWidget *w);
QColor orange();

// A plain (borderless) tool button with a symbol, a help text and an
// identifier as its object name.
QToolButton *symbolButton(const QString &symbolName, const QString &help, const QString &identifier, QWidget *parent);
void setButtonSymbol(QToolButton *button, const QString &symbolName, const QColor &color);

// The one-line orange notice at the top of the Markdown and HTML views.
QLabel *notice(QWidget *parent);

// A busy indicator (an indeterminate bar).
QWidget *busyIndicator(QWidget *parent, bool small = false);

// A centred column: a large symbol over a caption; `extra` below when given.
QWidget *emptyState(const QString &symbolName, const QString &text, QWidget *parent, int symbolSize = 36,
                    QLabel **textLabel = nullptr);

// Fills a widget's background with a colour.
void fill(QWidget *w, const QColor &color);

// A thin divider line.
QWidget *divider(QWidget *parent, bool vertical = false);

// Byte sizes as the file style of the platform shows them ("1.2 MB").
QString byteCount(qint64 bytes);

} // namespace kestrow::files::style
