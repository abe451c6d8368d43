#pragma once

#include "app/StartupServices.h"
#include "settings/AboutWindow.h"
#include "settings/SettingsWindow.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace kestrow {

class MacWindowRegistry;
class MainWindow;

// The application: brings the process-wide services up in a fixed order
// before any window exists, opens main windows, the settings window and the
// one about window, and winds Server Mode and the link library down at quit.
class KestrowApp : public QObject {
    Q_OBJECT
public:
    // Runs the start-up steps. `registry` none: the shared one.
    explicit KestrowApp(StartupServices services, MacWindowRegistry *registry = nullptr, QObject *parent = nullptr);
    ~KestrowApp() override;

    MacWindowRegistry &registry() const { return *m_registry; }

    // A new window of the "main" group.
    MainWindow *openMainWindow();
    QList<MainWindow *> mainWindows() const;
    // Shows the one about window (made on first use).
    void showAbout();
    void showSettings();
    AboutWindow *aboutWindow() const { return m_about; }
    SettingsWindow *settingsWindow() const { return m_settings; }

    // A later start handed its request over: bring a window forward, or open
    // one when none is left.
    void handleRequest(const QStringList &arguments);

    // When the application is about to quit: Server Mode, then the link library.
    void willTerminate();

signals:
    // The last main window came forward for a request.
    void broughtForward(MainWindow *window);
    // The last open main window closed; the about and settings windows have
    // closed with it, and the application quits.
    void lastMainWindowClosed();

private:
    void mainWindowClosed();

    StartupServices m_services;
    MacWindowRegistry *m_registry;
    QList<QPointer<MainWindow>> m_windows;
    QPointer<AboutWindow> m_about;
    QPointer<SettingsWindow> m_settings;
    bool m_terminated = false;
};

} // namespace kestrow
