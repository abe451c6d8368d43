#pragma once

#include "screenhost/ScreenHostEnvironment.h"
#include "screenhost/ScreenHostProtocol.h"
#include "screenhost/ScreenHostSignIn.h"
#include "screenhost/ScreenHostTypes.h"

#include <QLoggingCategory>
#include <QThread>
#include <mutex>

namespace kestrow {

Q_DECLARE_LOGGING_CATEGORY(lcScreenHost)

// The state every session of one host shares.
class ScreenHostContext {
public:
    ScreenHostContext(ScreenHostProtocol::Host host, ScreenHostEnvironment environment, double doubleClickInterval,
                      std::function<void(const ScreenHostEvent &)> onEvent, QString password,
                      std::vector<ScreenDisplay> displays, bool control);

    const ScreenHostProtocol::Host host;
    const ScreenHostEnvironment environment;
    const double doubleClickInterval;
    const std::function<void(const ScreenHostEvent &)> onEvent;

    std::mutex signInLock;
    ScreenHostSignIn signIn; // under signInLock

    std::vector<ScreenDisplay> displayList() const;
    void setDisplayList(std::vector<ScreenDisplay> list);
    bool control() const;
    void setControl(bool allowed);
    void silence();
    // Delivers the event to the owner on the main thread, unless silenced by then.
    void report(const ScreenHostEvent &event, const std::shared_ptr<ScreenHostContext> &self);

private:
    mutable std::mutex m_lock;
    std::vector<ScreenDisplay> m_displayList;
    bool m_control;
    bool m_silenced = false;
};

// The serial queues sessions and listeners run on: a few long-lived threads
// of the process, each with an event loop. A session's work all goes through
// one QObject living on one of them, so it runs in order.
namespace ScreenHostQueues {
QThread *next();
} // namespace ScreenHostQueues

} // namespace kestrow
