#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kestrow {

class CloudSync;

// What the section shows of Server Mode and how it opens its panel; the
// settings window passes Server Mode's own.
struct SyncSectionServerMode {
    // One line about Server Mode, given the sync controller. Default:
    // "Needs Sync" while sync is off, else "Off".
    std::function<QString(const CloudSync &)> summary;
    // Pushes the Server Mode panel in place.
    std::function<void()> open;
};

// The settings section of sync: the switch, what this device shares, and the
// entry into Server Mode. It holds no state: it draws what `CloudSync` (and
// its folder) says, again whenever that changes, and its only action is the
// switch. Server Mode changes reach it through `serverModeChanged()`.
class SyncSettingsSection : public QWidget {
    Q_OBJECT
public:
    SyncSettingsSection(CloudSync &cloud, SyncSectionServerMode server = {}, QWidget *parent = nullptr);

    // "n computer(s) · k key(s) from this device".
    static QString statusText(qsizetype computers, qsizetype keys);

    // Draws the section again (Server Mode published a change).
    void serverModeChanged() { redraw(); }

    // For tests: the parts as drawn.
    QCheckBox *syncSwitch() const { return m_switch; }
    bool isSharedRowShown() const;
    QString sharedText() const;
    QString serverSummary() const;
    bool isFolderProblemShown() const;
    QString folderProblemText() const;
    QString footerText() const;

private:
    void redraw();

    QPointer<CloudSync> m_cloud;
    SyncSectionServerMode m_server;
    QCheckBox *m_switch = nullptr;
    QWidget *m_sharedRow = nullptr;
    QLabel *m_sharedValue = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_serverRow = nullptr;
    QLabel *m_serverSummary = nullptr;
    QLabel *m_footer = nullptr;
};

} // namespace kestrow
