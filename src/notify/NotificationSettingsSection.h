#pragma once

#include "notify/AgentNotifyCoordinator.h"

#include <QList>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <optional>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace kestrow {

class AppSettings;
struct SavedConnection;

// The settings section of agent notifications: three switches and one row per
// saved connection that has a notification state. It keeps no state of its
// own: it draws what the settings and the coordinator say, again whenever
// they change; every switch change rebuilds the coordinator's notifiers.
class NotificationSettingsSection : public QWidget {
    Q_OBJECT
public:
    struct PairedHost {
        QUuid id;
        QString name;
        NotifyStatus status;
        bool hasHostId = false;
        std::optional<NotifyTab> session; // the first open tab running a quorl session
        bool operator==(const PairedHost &) const = default;
    };

    NotificationSettingsSection(AppSettings &settings, AgentNotifyCoordinator &coordinator, QWidget *parent = nullptr);

    QList<PairedHost> pairedHosts() const;
    std::optional<PairedHost> pairedHost(const SavedConnection &connection, const QList<NotifyTab> &tabs) const;
    // Orange for the states that need the user's eye, the secondary colour otherwise.
    static bool isWarning(const NotifyStatus &status);

    // For tests: the parts as drawn.
    QCheckBox *enabledSwitch() const { return m_enabled; }
    QCheckBox *blockedSwitch() const { return m_blocked; }
    QCheckBox *finishedSwitch() const { return m_finished; }
    QList<QLabel *> rowNames() const { return m_rowNames; }
    QList<QLabel *> rowCaptions() const { return m_rowCaptions; }
    QString footerText() const;

private:
    void redraw();

    QPointer<AppSettings> m_settings;
    QPointer<AgentNotifyCoordinator> m_coordinator;
    QCheckBox *m_enabled = nullptr;
    QCheckBox *m_blocked = nullptr;
    QCheckBox *m_finished = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QList<QLabel *> m_rowNames;
    QList<QLabel *> m_rowCaptions;
    QLabel *m_footer = nullptr;
};

} // namespace kestrow
