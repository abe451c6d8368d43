#pragma once

#include "keys/AgentKeySource.h"
#include "keys/AgentMessage.h"
#include "keys/AgentSignRequest.h"

#include <QCoroTask>
#include <functional>
#include <memory>

namespace kestrow {

// Answers agent requests for one agent set-up of a session, shared by all
// its agent channels: keys from the source, signatures after `confirm`.
class AgentForwardingService : public std::enable_shared_from_this<AgentForwardingService> {
public:
    using Confirm = std::function<QCoro::Task<bool>(AgentSignRequest)>;
    using Log = std::function<void(const QString &)>;

    AgentForwardingService(std::shared_ptr<AgentKeySource> source, Confirm confirm, Log log);

    // The reply to one request; never fails.
    QCoro::Task<AgentReply> handle(AgentMessage message);

    void log(const QString &line) const { m_log(line); }

private:
    std::shared_ptr<AgentKeySource> m_source;
    Confirm m_confirm;
    Log m_log;
};

} // namespace kestrow
