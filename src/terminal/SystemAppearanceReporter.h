#pragma once

#include "terminal/TerminalAppearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <optional>

class QDBusPendingCallWatcher;


namespace kestrow {

// The application's palette for a dark or a light scheme: Fusion's own light
// palette, or its dark counterpart.
QPalette applicationPalette(bool dark);

// Reports the system's colour scheme to a TerminalAppearance. Linux desktops
// publish it through the freedesktop appearance portal (key "color-scheme" of
// "org.freedesktop.appearance": 1 dark, 2 light, 0 no preference); without a
// portal, or with no preference, the application palette's lightness decides.
// The portal is read asynchronously and followed through its SettingChanged
// signal, so the main thread never waits on the bus.
class SystemAppearanceReporter : public QObject {
    Q_OBJECT
public:
    // Over the session bus, reporting to the given appearance (the shared one when null).
    explicit SystemAppearanceReporter(TerminalAppearance *appearance = nullptr, QObject *parent = nullptr);
    SystemAppearanceReporter(QDBusConnection bus, TerminalAppearance *appearance, QObject *parent = nullptr);

    // Starts the one process-wide reporter for TerminalAppearance::shared(),
    // the first time a main window is made.
    static void startShared();

    // With a scheme the portal states, the whole application takes the
    // matching palette too (menus, lists, text), so one window never mixes
    // a dark terminal with light controls. The shared reporter does.
    void setAppliesApplicationPalette(bool on);

    // The portal's value in force, or none while unknown or without a portal.
    std::optional<uint> portalValue() const { return m_portalValue; }

Q_SIGNALS:
    // The scheme was reported (after the first read or a change).
    void reported();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    void onSettingChanged(const QDBusMessage &message);

private:
    void start();
    void read(const QString &method);
    void onReadFinished(QDBusPendingCallWatcher *call, const QString &method);
    void report();

    QDBusConnection m_bus;
    QPointer<TerminalAppearance> m_appearance;
    std::optional<uint> m_portalValue;
    bool m_appliesPalette = false;
};

} // namespace kestrow
