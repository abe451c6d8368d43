#pragma once

#include "screenhost/ScreenHostContext.h"
#include "screenhost/ScreenHostListener.h"
#include "screenhost/ScreenHostSession.h"

#include <QUuid>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

namespace kestrow {

enum class ScreenHostAdmission { admitted, tooManyViewers, signInChanged, stopped };

// One running screen-sharing host: the loopback listener, the table of
// viewer sessions and their shared state. Its owner calls it on the main
// thread; dropping the last reference stops it.
class ScreenHost : public std::enable_shared_from_this<ScreenHost> {
public:
    static constexpr int kMaxViewers = 4;
    static constexpr int kMaxSigningIn = 8;
    // Sign-in places only the owner's own account may take.
    static constexpr int kOwnerSigningIn = 2;

    static std::expected<std::shared_ptr<ScreenHost>, ScreenHostListener::Error>
    start(ScreenHostConfiguration configuration, ScreenHostEnvironment environment);
    ~ScreenHost();

    int port() const { return m_port; }
    void stop(ScreenHostReason reason);
    void setPassword(const QString &password);
    void setControlAllowed(bool allowed);
    void disconnect(const QUuid &id, ScreenHostReason reason);
    void closeAll(ScreenHostReason reason);

    // For sessions, on their own queues.
    ScreenHostAdmission admit(const std::shared_ptr<ScreenHostSession> &session, const ScreenHostSession::ViewerKey &key,
                              int generation);
    void remove(const ScreenHostSession *session);

    const std::shared_ptr<ScreenHostContext> &context() const { return m_context; }
    int sessionCount() const;

private:
    ScreenHost() = default;
    bool accept(qintptr fd);
    void displaysChanged();

    int m_port = 0;
    std::shared_ptr<ScreenHostContext> m_context;
    std::unique_ptr<ScreenHostListener> m_listener;
    mutable std::mutex m_lock;
    std::map<QUuid, std::shared_ptr<ScreenHostSession>> m_sessions;
    bool m_stopped = false;
    std::unique_ptr<ScreenDisplayWatch> m_watch;
};

} // namespace kestrow
