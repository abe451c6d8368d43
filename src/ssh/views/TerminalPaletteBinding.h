#pragma once

#include "terminal/engine/TerminalColors.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace kestrow {

class TerminalView;

// Stand-in for the terminal surface's shared appearance until that area
// lands: the palette every bound terminal draws with.
class TerminalAppearance : public QObject {
    Q_OBJECT
public:
    static TerminalAppearance &shared();
    const TerminalColors &palette() const { return m_palette; }
    void setPalette(const TerminalColors &palette);

Q_SIGNALS:
    void paletteChanged();

private:
    TerminalColors m_palette = TerminalColors::defaults();
};

// Stand-in for the terminal surface's palette binding: applies the shared
// palette to one terminal view (held weakly) now and on every change.
class TerminalPaletteBinding {
public:
    explicit TerminalPaletteBinding(TerminalView *view);
    ~TerminalPaletteBinding();
    TerminalPaletteBinding(const TerminalPaletteBinding &) = delete;
    TerminalPaletteBinding &operator=(const TerminalPaletteBinding &) = delete;

private:
    void apply();

    QPointer<TerminalView> m_view;
    QMetaObject::Connection m_cancellable;
};

} // namespace kestrow
