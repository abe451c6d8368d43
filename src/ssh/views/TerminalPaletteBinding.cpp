#include "ssh/views/TerminalPaletteBinding.h"

#include "terminal/engine/TerminalView.h"

namespace kestrow {

TerminalAppearance &TerminalAppearance::shared()
{
    static TerminalAppearance *instance = new TerminalAppearance;
    return *instance;
}

void TerminalAppearance::setPalette(const TerminalColors &palette)
{
    if (palette == m_palette)
        return;
    m_palette = palette;
    Q_EMIT paletteChanged();
}

TerminalPaletteBinding::TerminalPaletteBinding(TerminalView *view) : m_view(view)
{
    apply();
    m_cancellable = QObject::connect(&TerminalAppearance::shared(), &TerminalAppearance::paletteChanged, view,
                                     [this] { apply(); });
}

TerminalPaletteBinding::~TerminalPaletteBinding()
{
    QObject::disconnect(m_cancellable);
}

void TerminalPaletteBinding::apply()
{
    if (!m_view)
        return;
    m_view->setColors(TerminalAppearance::shared().palette());
    // The margin around the terminal is painted in its background too.
    if (QWidget *container = m_view->parentWidget())
        container->update();
}

} // namespace kestrow
