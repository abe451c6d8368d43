#include "screenhost/ScreenHostContext.h"

#include <QCoreApplication>
#include <atomic>

namespace kestrow {

Q_LOGGING_CATEGORY(lcScreenHost, "kestrow.screenhost")

ScreenHostContext::ScreenHostContext(ScreenHostProtocol::Host h, ScreenHostEnvironment env, double dci,
                                     std::function<void(const ScreenHostEvent &)> cb, QString password,
                                     std::vector<ScreenDisplay> displays, bool control)
    : host(std::move(h)), environment(std::move(env)), doubleClickInterval(dci), onEvent(std::move(cb)),
      m_displayList(std::move(displays)), m_control(control)
{
    signIn.password = std::move(password);
    signIn.limiter = ScreenHostLoginGuard(environment.signInLimits);
}

std::vector<ScreenDisplay> ScreenHostContext::displayList() const
{
    std::lock_guard g(m_lock);
    return m_displayList;
}
void ScreenHostContext::setDisplayList(std::vector<ScreenDisplay> list)
{
    std::lock_guard g(m_lock);
    m_displayList = std::move(list);
}
bool ScreenHostContext::control() const
{
    std::lock_guard g(m_lock);
    return m_control;
}
void ScreenHostContext::setControl(bool allowed)
{
    std::lock_guard g(m_lock);
    m_control = allowed;
}
void ScreenHostContext::silence()
{
    std::lock_guard g(m_lock);
    m_silenced = true;
}

void ScreenHostContext::report(const ScreenHostEvent &event, const std::shared_ptr<ScreenHostContext> &self)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, event] {
            {
                std::lock_guard g(self->m_lock);
                if (self->m_silenced)
                    return;
            }
            if (self->onEvent)
                self->onEvent(event);
        },
        Qt::QueuedConnection);
}

namespace ScreenHostQueues {
QThread *next()
{
    static constexpr int kThreads = 4;
    // Started once and kept for the life of the process, like the system's
    // shared queues; nothing waits for them at exit.
    static QThread **threads = [] {
        auto **t = new QThread *[kThreads];
        for (int i = 0; i < kThreads; ++i) {
            t[i] = new QThread;
            t[i]->setObjectName(QStringLiteral("Kestrow.screenhost.session"));
            t[i]->start();
        }
        return t;
    }();
    static std::atomic<unsigned> counter{0};
    return threads[counter++ % kThreads];
}
} // namespace ScreenHostQueues

} // namespace kestrow
