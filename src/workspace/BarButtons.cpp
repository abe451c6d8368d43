#include "workspace/BarButtons.h"

#include "platform/PaletteRule.h"
#include "terminal/InterfaceColors.h"
#include "workspace/ScreenText.h"

#include <QToolButton>

namespace kestrow::workspace {

QToolButton *iconButton(QWidget *parent, const QString &symbol, const QString &tooltip, QSize size)
{
    auto *b = new QToolButton(parent);
    b->setText(symbolGlyph(symbol));
    b->setProperty("symbol", symbol);
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);
    b->setAutoRaise(true);
    b->setFixedSize(size);
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

void setButtonInk(QToolButton *b, bool accent)
{
    setPaletteRule(b, QPalette::ButtonText,
                   accent ? fadedInk(QPalette::Highlight, 1.0) : fadedInk(QPalette::ButtonText, 0.6));
}

} // namespace kestrow::workspace
