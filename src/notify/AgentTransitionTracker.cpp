#include "notify/AgentTransitionTracker.h"

namespace kestrow {

QString rawText(AgentNotifyKind kind)
{
    return kind == AgentNotifyKind::blocked ? QStringLiteral("blocked") : QStringLiteral("finished");
}

std::optional<AgentNotifyKind> agentNotifyKindFromRaw(const QString &text)
{
    if (text == QLatin1String("blocked"))
        return AgentNotifyKind::blocked;
    if (text == QLatin1String("finished"))
        return AgentNotifyKind::finished;
    return std::nullopt;
}

void AgentTransitionTracker::observeAgents(const QList<AgentObservation> &observations, const QDateTime &now)
{
    QSet<QString> present;
    for (const AgentObservation &o : observations)
        present.insert(o.paneId);
    for (auto it = m_panes.begin(); it != m_panes.end();) {
        if (present.contains(it.key()))
            ++it;
        else
            it = m_panes.erase(it);
    }
    for (const AgentObservation &o : observations)
        apply(o, now);
}

void AgentTransitionTracker::apply(const AgentObservation &sample, const QDateTime &now)
{
    auto it = m_panes.find(sample.paneId);
    if (it == m_panes.end()) {
        Pane pane;
        pane.observation = sample;
        if (sample.status == QuorlAgentStatus::blocked) {
            pane.transitions = 1;
            pane.candidate = Candidate{AgentNotifyKind::blocked, now, sample.seq.value_or(1)};
        }
        m_panes.insert(sample.paneId, std::move(pane));
        return;
    }
    Pane &pane = it.value();
    const QuorlAgentStatus stored = pane.observation.status;
    if (stored == sample.status) {
        pane.observation = sample;
        return;
    }
    if (pane.observation.seq && sample.seq && *pane.observation.seq == *sample.seq) {
        // A status change without a new sequence number is not a transition.
        pane.observation = sample;
        pane.observation.status = stored;
        return;
    }
    ++pane.transitions;
    std::optional<AgentNotifyKind> kind;
    if (sample.status == QuorlAgentStatus::blocked)
        kind = AgentNotifyKind::blocked;
    else if ((sample.status == QuorlAgentStatus::idle || sample.status == QuorlAgentStatus::done) &&
             stored == QuorlAgentStatus::working)
        kind = AgentNotifyKind::finished;
    if (kind)
        pane.candidate = Candidate{*kind, now, sample.seq.value_or(pane.transitions)};
    else
        pane.candidate.reset();
    pane.observation = sample;
}

QList<AgentEvent> AgentTransitionTracker::dueAgentEvents(const QDateTime &now)
{
    QList<AgentEvent> events;
    for (auto it = m_panes.begin(); it != m_panes.end(); ++it) {
        Pane &pane = it.value();
        if (!pane.candidate)
            continue;
        const double hold = pane.candidate->kind == AgentNotifyKind::blocked ? m_hold.blocked : m_hold.finished;
        // A comparison that cannot be made (an invalid date) counts as "not yet".
        if (!now.isValid() || !pane.candidate->since.isValid())
            continue;
        const double elapsed = double(pane.candidate->since.msecsTo(now)) / 1000.0;
        if (elapsed < hold)
            continue;
        const Candidate candidate = *std::exchange(pane.candidate, std::nullopt);
        if (pane.sentSeqs.contains(candidate.seq))
            continue;
        pane.sentSeqs.insert(candidate.seq);
        events.append(AgentEvent{candidate.kind, pane.observation.paneId, pane.observation.workspaceId,
                                 pane.observation.tabId, pane.observation.agent, candidate.seq, now});
    }
    return events;
}

} // namespace kestrow
