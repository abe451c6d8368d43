#include "keys/AgentSignCoordinator.h"

#include "core/CoAwait.h"

namespace kestrow {

AgentSignCoordinator::AgentSignCoordinator(bool askBeforeSigning, std::chrono::milliseconds timeout, QObject *parent)
    : QObject(parent), m_askBeforeSigning(askBeforeSigning)
{
    m_timeout.setSingleShot(true);
    m_timeout.setTimerType(Qt::PreciseTimer);
    m_timeout.setInterval(timeout);
    connect(&m_timeout, &QTimer::timeout, this, [this] { resolve(AgentSignAnswer::TimedOut); });
}

AgentSignCoordinator::~AgentSignCoordinator()
{
    // A request left suspended would hold its agent channel for good.
    const auto waiters = std::exchange(m_waiters, {});
    for (const auto &waiter : waiters)
        finish(waiter, false);
}

QCoro::Task<bool> AgentSignCoordinator::request(AgentSignRequest request)
{
    const bool canPrompt = m_canPrompt();
    if (!m_askBeforeSigning || m_approval.covers(request))
        co_return true;
    if (!canPrompt) {
        log(QStringLiteral("agent: signature denied (app in background)"));
        co_return false;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->request = std::move(request);
    present(waiter);
    KESTROW_CO_AWAIT(const bool granted, WaitFor{waiter});
    co_return granted;
}

void AgentSignCoordinator::present(const std::shared_ptr<Waiter> &waiter)
{
    m_waiters.append(waiter);
    if (m_prompt)
        return;
    show(waiter->request);
}

void AgentSignCoordinator::show(const AgentSignRequest &request)
{
    m_prompt = request;
    m_onPromptChange(m_prompt);
    m_timeout.start();
}

void AgentSignCoordinator::resolve(AgentSignAnswer answer)
{
    if (!m_prompt)
        return;
    bool outcome = false;
    switch (answer) {
    case AgentSignAnswer::Allow:
        m_approval.grant(*m_prompt);
        outcome = true;
        break;
    case AgentSignAnswer::AlwaysAllow:
        m_approval.grant(*m_prompt);
        m_askBeforeSigning = false;
        m_onAlwaysAllow();
        outcome = true;
        break;
    case AgentSignAnswer::Deny:
        log(QStringLiteral("agent: signature denied (denied)"));
        break;
    case AgentSignAnswer::TimedOut:
        log(QStringLiteral("agent: signature denied (timed out)"));
        break;
    case AgentSignAnswer::Disconnected:
        log(QStringLiteral("agent: signature denied (disconnected)"));
        break;
    }
    const AgentSignRequest answered = *m_prompt;
    m_prompt.reset();
    m_onPromptChange(m_prompt);
    m_timeout.stop();

    // The answer covers only what the user saw: the same key for the same
    // user. Any other waiting request gets a prompt of its own, so a host
    // can't slip another key's signature in behind an approved one. After a
    // disconnect nobody is left to answer, so every request is refused; after
    // "Always Allow" nothing is asked any more, so every request is granted.
    const bool answersAll = answer == AgentSignAnswer::Disconnected || answer == AgentSignAnswer::AlwaysAllow;
    QList<std::shared_ptr<Waiter>> answeredWaiters;
    QList<std::shared_ptr<Waiter>> remaining;
    for (const auto &waiter : std::as_const(m_waiters)) {
        const bool same = waiter->request.fingerprint == answered.fingerprint
            && waiter->request.username == answered.username;
        if (same || answersAll)
            answeredWaiters.append(waiter);
        else
            remaining.append(waiter);
    }
    m_waiters = remaining;
    if (!m_waiters.isEmpty())
        show(m_waiters.first()->request);

    for (const auto &waiter : std::as_const(answeredWaiters))
        finish(waiter, outcome);
}

void AgentSignCoordinator::finish(const std::shared_ptr<Waiter> &waiter, bool result)
{
    waiter->done = true;
    waiter->result = result;
    if (auto handle = std::exchange(waiter->handle, nullptr))
        handle.resume();
}

void AgentSignCoordinator::log(const QString &line)
{
    m_log(line);
}

} // namespace kestrow
