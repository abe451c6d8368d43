#pragma once

#include "core/Result.h"
#include "keys/AgentMessage.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <optional>

namespace kestrow {

// What a sign request to a source gives: the signature blob, or none when
// the source won't or can't sign with that key.
struct AgentSignature {
    std::optional<QByteArray> blob;
};

// Where a forwarded agent's keys and signatures come from. Called from any
// coroutine, several at once.
class AgentKeySource {
public:
    virtual ~AgentKeySource() = default;
    // The keys on offer, in order.
    virtual QCoro::Task<Result<QList<AgentIdentity>>> listIdentities() = 0;
    virtual QCoro::Task<Result<AgentSignature>> sign(QByteArray keyBlob, QByteArray data, quint32 flags) = 0;
};

} // namespace kestrow
