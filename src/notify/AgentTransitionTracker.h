#pragma once

#include "quorl/QuorlRecords.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <optional>

namespace kestrow {

enum class AgentNotifyKind { blocked, finished };

QString rawText(AgentNotifyKind kind);
std::optional<AgentNotifyKind> agentNotifyKindFromRaw(const QString &text);

// One agent as one sample of the host's agent list shows it.
struct AgentObservation {
    QString paneId;
    QString workspaceId;
    std::optional<QString> tabId;
    QString agent;
    QuorlAgentStatus status = QuorlAgentStatus::unknown;
    std::optional<qint64> seq;
    bool operator==(const AgentObservation &) const = default;
};

struct AgentEvent {
    AgentNotifyKind kind = AgentNotifyKind::blocked;
    QString paneId;
    QString workspaceId;
    std::optional<QString> tabId;
    QString agent;
    qint64 seq = 0;
    QDateTime at;
    bool operator==(const AgentEvent &) const = default;
};

// Turns successive samples of one host's agents into "blocked" and "finished"
// events, each held back until it has lasted its hold time and reported at
// most once per pane and sequence number. A plain value: no timers, no threads.
class AgentTransitionTracker {
public:
    struct Hold {
        double blocked = 2.0;
        double finished = 5.0;
        bool operator==(const Hold &) const = default;
    };
    struct Candidate {
        AgentNotifyKind kind = AgentNotifyKind::blocked;
        QDateTime since;
        qint64 seq = 0;
        bool operator==(const Candidate &) const = default;
    };
    struct Pane {
        AgentObservation observation;
        std::optional<Candidate> candidate;
        qint64 transitions = 0;
        QSet<qint64> sentSeqs;
        bool operator==(const Pane &) const = default;
    };

    explicit AgentTransitionTracker(Hold hold) : m_hold(hold) {}

    // The complete agent list of one sample, in the host's order.
    void observeAgents(const QList<AgentObservation> &observations, const QDateTime &now);
    // The events due at `now`, by ascending pane id; each is marked sent.
    QList<AgentEvent> dueAgentEvents(const QDateTime &now);

    const Hold &hold() const { return m_hold; }
    const QMap<QString, Pane> &panes() const { return m_panes; }
    bool operator==(const AgentTransitionTracker &) const = default;

private:
    void apply(const AgentObservation &sample, const QDateTime &now);

    Hold m_hold;
    QMap<QString, Pane> m_panes; // ordered by pane id, the order events come in
};

} // namespace kestrow
