#pragma once

#include "terminal/TerminalPalette.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace kestrow {

class AppSettings;

// The palette in force for the whole process: follows the system's colour
// scheme (through `setColorScheme`) and the two palette settings, and
// publishes each new palette once. Main thread only.
class TerminalAppearance : public QObject {
    Q_OBJECT
public:
    enum class ColorScheme { light, dark };

    // The instance the application uses, over AppSettings::shared(), dark at first.
    static TerminalAppearance &shared();

    // Over the given settings (AppSettings::shared() when null).
    explicit TerminalAppearance(AppSettings *settings = nullptr, TerminalPalette::Mode mode = TerminalPalette::Mode::dark,
                                QObject *parent = nullptr);

    TerminalPalette::Mode mode() const { return m_mode; }
    const TerminalPalette &palette() const { return m_palette; }

    // The system's colour scheme changed (or was first read).
    void setColorScheme(ColorScheme scheme);

Q_SIGNALS:
    void modeChanged();
    // Emitted synchronously inside the call that changed the mode or setting.
    void paletteChanged();

private:
    TerminalPalette resolved() const;
    void update();

    QPointer<AppSettings> m_settings;
    TerminalPalette::Mode m_mode;
    TerminalPalette m_palette;
    TerminalPalette m_lastResult;
};

// Keeps one engine terminal view coloured with an appearance's palette. Holds
// the view weakly; dropping the binding ends the subscription.
class TerminalPaletteBinding {
public:
    explicit TerminalPaletteBinding(TerminalView *view, TerminalAppearance *appearance = nullptr);
    ~TerminalPaletteBinding();
    TerminalPaletteBinding(const TerminalPaletteBinding &) = delete;
    TerminalPaletteBinding &operator=(const TerminalPaletteBinding &) = delete;

private:
    QPointer<TerminalView> m_view;
    QMetaObject::Connection m_cancellable;
};

} // namespace kestrow
