#pragma once

#include "settings/GosswayCLIInstall.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace kestrow {

// The command-line tool row of the Gossway section: whether the tool ships
// with this build and whether `gossway` is installed for this user, with
// Install (or Reinstall), Remove, Copy Install Command and Show in File Manager. It
// reads the file system each time it redraws and keeps no state about it.
class GosswayCLISettings : public QWidget {
    Q_OBJECT
public:
    explicit GosswayCLISettings(GosswayCLIInstall install = GosswayCLIInstall(), QWidget *parent = nullptr);

    void runInstall();
    void runRemove();
    void copyInstallCommand();
    void showInFileManager();
    // Reads the file system again.
    void redraw();

    // For tests: the parts as drawn.
    QString statusText() const;
    QString linkedToText() const; // empty when hidden
    QString pathWarningText() const; // empty when hidden
    QPushButton *installButton() const { return m_install; }
    QPushButton *removeButton() const { return m_remove; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *showButton() const { return m_show; }
    const GosswayCLIInstall &installer() const { return m_installer; }

signals:
    // The message an alert titled "Command-Line Tool" shows (tests watch it).
    void messageShown(const QString &message);

private:
    void showMessage(const QString &message);

    GosswayCLIInstall m_installer;
    QLabel *m_icon = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_linkedTo = nullptr;
    QLabel *m_pathWarning = nullptr;
    QPushButton *m_install = nullptr;
    QPushButton *m_remove = nullptr;
    QPushButton *m_copy = nullptr;
    QPushButton *m_show = nullptr;
};

} // namespace kestrow
