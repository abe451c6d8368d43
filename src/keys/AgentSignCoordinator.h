#pragma once

#include "keys/AgentSignRequest.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// Asks the user before a forwarded agent signs, one session at a time: one
// prompt on screen, requests for the same key and user waiting on its answer,
// others waiting for a prompt of their own. An "Allow" holds for the rest of
// the session for that key and user only; a denial is not remembered. A
// main-thread object; `request` must be awaited on the main thread.
class AgentSignCoordinator : public QObject {
    Q_OBJECT
public:
    AgentSignCoordinator(bool askBeforeSigning, std::chrono::milliseconds timeout, QObject *parent = nullptr);
    // Requests still waiting are refused.
    ~AgentSignCoordinator() override;

    // Whether a prompt can be shown now (the session's view is on screen).
    void setCanPrompt(std::function<bool()> canPrompt) { m_canPrompt = std::move(canPrompt); }
    // Told the request to show, or none when the prompt goes away.
    void setOnPromptChange(std::function<void(const std::optional<AgentSignRequest> &)> f)
    {
        m_onPromptChange = std::move(f);
    }
    // Told once for each "always allow" answer.
    void setOnAlwaysAllow(std::function<void()> f) { m_onAlwaysAllow = std::move(f); }
    void setLog(std::function<void(const QString &)> log) { m_log = std::move(log); }

    // True when the signature may go ahead.
    QCoro::Task<bool> request(AgentSignRequest request);
    // Answers the prompt on screen; without one it does nothing.
    void resolve(AgentSignAnswer answer);

    // The request on screen, for a prompt view.
    const std::optional<AgentSignRequest> &prompt() const { return m_prompt; }
    bool askBeforeSigning() const { return m_askBeforeSigning; }
    AgentSignApproval approval() const { return m_approval; }
    int waitingCount() const { return int(m_waiters.size()); }
    bool timeoutRunning() const { return m_timeout.isActive(); }

private:
    struct Waiter {
        AgentSignRequest request;
        std::coroutine_handle<> handle;
        bool done = false;
        bool result = false;
    };
    struct WaitFor {
        std::shared_ptr<Waiter> waiter;
        bool await_ready() const noexcept { return waiter->done; }
        void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
        bool await_resume() const noexcept { return waiter->result; }
    };

    void present(const std::shared_ptr<Waiter> &waiter);
    void show(const AgentSignRequest &request);
    static void finish(const std::shared_ptr<Waiter> &waiter, bool result);
    void log(const QString &line);

    bool m_askBeforeSigning;
    std::function<bool()> m_canPrompt = [] { return true; };
    std::function<void(const std::optional<AgentSignRequest> &)> m_onPromptChange = [](const auto &) {};
    std::function<void()> m_onAlwaysAllow = [] {};
    std::function<void(const QString &)> m_log = [](const QString &) {};
    std::optional<AgentSignRequest> m_prompt;
    AgentSignApproval m_approval;
    QList<std::shared_ptr<Waiter>> m_waiters;
    QTimer m_timeout;
};

} // namespace kestrow
