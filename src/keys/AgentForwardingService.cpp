#include "keys/AgentForwardingService.h"

namespace kestrow {

AgentForwardingService::AgentForwardingService(std::shared_ptr<AgentKeySource> source, Confirm confirm, Log log)
    : m_source(std::move(source)), m_confirm(std::move(confirm)), m_log(std::move(log))
{
}

QCoro::Task<AgentReply> AgentForwardingService::handle(AgentMessage message)
{
    // Keeps the service alive across the waits below.
    auto self = shared_from_this();
    switch (message.kind) {
    case AgentMessage::Kind::Extension:
    case AgentMessage::Kind::Other:
        co_return AgentReply::failure();
    case AgentMessage::Kind::RequestIdentities: {
        auto identities = co_await m_source->listIdentities();
        if (!identities) {
            log(QStringLiteral("agent: listing keys failed: ") + identities.error().message);
            co_return AgentReply::fromIdentities({});
        }
        co_return AgentReply::fromIdentities(*identities);
    }
    case AgentMessage::Kind::Sign:
        break;
    }

    auto identities = co_await m_source->listIdentities();
    const QList<AgentIdentity> offered = identities ? *identities : QList<AgentIdentity>();
    auto it = std::find_if(offered.begin(), offered.end(),
                           [&](const AgentIdentity &id) { return id.blob == message.keyBlob; });
    if (it == offered.end()) {
        log(QStringLiteral("agent: signature refused (key not offered)"));
        co_return AgentReply::failure();
    }
    const QString comment = it->comment;
    AgentSignRequest request{comment, sshFingerprint(it->blob), agentSignUsername(message.data)};
    const bool allowed = co_await m_confirm(request);
    if (!allowed)
        co_return AgentReply::failure();

    auto signature = co_await m_source->sign(message.keyBlob, message.data, message.flags);
    if (!signature) {
        log(QStringLiteral("agent: signing with “%1” failed: %2").arg(comment, signature.error().message));
        co_return AgentReply::failure();
    }
    if (!signature->blob) {
        log(QStringLiteral("agent: the key source refused to sign with “%1”").arg(comment));
        co_return AgentReply::failure();
    }
    log(QStringLiteral("agent: signed with “%1” (%2)").arg(comment, signatureAlgorithmText(*signature->blob)));
    co_return AgentReply::fromSignature(*signature->blob);
}

} // namespace kestrow
