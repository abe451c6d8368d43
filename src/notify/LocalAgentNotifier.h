#pragma once

#include "notify/AgentTransitionTracker.h"
#include "notify/NotificationPayloads.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <optional>
#include <utility>

namespace kestrow {

class AppSettings;
class QuorlSession;
class UserNotificationCenter;

// The texts of agent notifications by key ("notif.blocked.title",
// "notif.finished.title", "notif.body"); an unknown key gives the key itself.
QString agentNotificationText(const QString &key);

// Watches the agents of one session tab's quorl session and posts a desktop
// notification when one waits for input or has finished, after a short hold.
// Main thread only. Holds the session weakly; dropping the notifier stops it.
class LocalAgentNotifier final : public QObject {
    Q_OBJECT
public:
    using PostFn = std::function<void(const AgentNotificationPayload &, const QString &title, const QString &body)>;

    struct Services {
        AppSettings *settings = nullptr;
        UserNotificationCenter *centre = nullptr;
        // The front-pane check: false while the user looks at that pane.
        std::function<bool(const AgentNotificationPayload &)> shouldPost;
        // The clock of the samples and the tick; the system's by default.
        std::function<QDateTime()> now;
    };

    LocalAgentNotifier(QuorlSession *quorl, QUuid savedConnectionId, QString label, Services services,
                       QObject *parent = nullptr);
    ~LocalAgentNotifier() override;

    void observe(const QList<QuorlAgent> &agents);
    void postDueEvents(const QDateTime &now);
    // The labels of a workspace and a tab, for the body; none when unknown.
    QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>> paneLabels(QString workspaceId,
                                                                                   std::optional<QString> tabId);
    // The default delivery: one request per pane, grouped per workspace.
    static void postLocal(UserNotificationCenter *centre, const AgentNotificationPayload &payload,
                          const QString &title, const QString &body);

    // Replaceable delivery, for tests.
    PostFn post;

    const QString &sessionName() const { return m_sessionName; }
    const QString &label() const { return m_label; }
    QUuid savedConnectionId() const { return m_savedConnectionId; }
    QString hostId() const;
    const AgentTransitionTracker &tracker() const { return m_tracker; }

private:
    QCoro::Task<> deliver(AgentEvent event, AgentNotificationPayload payload, QString title);

    AgentTransitionTracker m_tracker;
    QUuid m_savedConnectionId;
    QString m_label;
    QString m_sessionName;
    QPointer<QuorlSession> m_quorl;
    Services m_services;
    QTimer m_tick;
};

} // namespace kestrow
