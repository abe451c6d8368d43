#include "keys/AgentMessage.h"

#include "keys/SshWire.h"

#include <QCryptographicHash>

namespace kestrow {

namespace {

constexpr quint8 kFailure = 5;
constexpr quint8 kRequestIdentities = 11;
constexpr quint8 kIdentitiesAnswer = 12;
constexpr quint8 kSignRequest = 13;
constexpr quint8 kSignResponse = 14;
constexpr quint8 kExtension = 27;
constexpr quint8 kUserauthRequest = 50;
// At most this many keys are read from an identities reply.
constexpr quint32 kMaxIdentities = 1024;

QString textOf(QByteArrayView bytes)
{
    return QString::fromUtf8(bytes);
}

} // namespace

QString AgentWireError::text() const
{
    if (kind == Kind::TooLong)
        return QStringLiteral("tooLong(%1)").arg(length);
    return QStringLiteral("malformed");
}

AgentMessage AgentMessage::sign(QByteArray keyBlob, QByteArray data, quint32 flags)
{
    AgentMessage m;
    m.kind = Kind::Sign;
    m.type = kSignRequest;
    m.keyBlob = std::move(keyBlob);
    m.data = std::move(data);
    m.flags = flags;
    return m;
}

AgentWireResult<AgentMessage> AgentMessage::parse(QByteArrayView body)
{
    SshWireReader r(body);
    auto type = r.readByte();
    if (!type)
        return std::unexpected(AgentWireError::malformed());
    AgentMessage m;
    m.type = *type;
    switch (*type) {
    case kExtension: {
        auto name = r.readString();
        if (!name)
            return std::unexpected(AgentWireError::malformed());
        m.kind = Kind::Extension;
        m.extensionName = textOf(*name);
        return m;
    }
    case kSignRequest: {
        auto blob = r.readString();
        auto data = blob ? r.readString() : std::nullopt;
        auto flags = data ? r.readUint32() : std::nullopt;
        if (!flags)
            return std::unexpected(AgentWireError::malformed());
        return sign(blob->toByteArray(), data->toByteArray(), *flags);
    }
    case kRequestIdentities:
        m.kind = Kind::RequestIdentities;
        return m;
    default:
        m.kind = Kind::Other;
        return m;
    }
}

QByteArray AgentMessage::encode() const
{
    SshWireWriter w;
    if (kind == Kind::Sign)
        w.byte(kSignRequest).string(QByteArrayView(keyBlob)).string(QByteArrayView(data)).uint32(flags);
    else
        w.byte(kRequestIdentities);
    return w.take();
}

AgentWireResult<AgentReply> AgentReply::parse(QByteArrayView body)
{
    SshWireReader r(body);
    auto type = r.readByte();
    if (!type)
        return std::unexpected(AgentWireError::malformed());
    if (*type == kSignResponse) {
        auto blob = r.readString();
        if (!blob)
            return std::unexpected(AgentWireError::malformed());
        return fromSignature(blob->toByteArray());
    }
    if (*type == kIdentitiesAnswer) {
        auto count = r.readUint32();
        if (!count)
            return std::unexpected(AgentWireError::malformed());
        QList<AgentIdentity> list;
        const quint32 n = std::min(*count, kMaxIdentities);
        for (quint32 i = 0; i < n; ++i) {
            auto blob = r.readString();
            auto comment = blob ? r.readString() : std::nullopt;
            if (!comment)
                return std::unexpected(AgentWireError::malformed());
            list.append({blob->toByteArray(), textOf(*comment)});
        }
        return fromIdentities(std::move(list));
    }
    return failure();
}

QByteArray AgentReply::encodeFrame() const
{
    SshWireWriter body;
    switch (kind) {
    case Kind::Identities:
        body.byte(kIdentitiesAnswer).uint32(quint32(identities.size()));
        for (const auto &id : identities)
            body.string(QByteArrayView(id.blob)).text(id.comment);
        break;
    case Kind::Signature:
        body.byte(kSignResponse).string(QByteArrayView(signature));
        break;
    case Kind::Failure:
        body.byte(kFailure);
        break;
    }
    SshWireWriter frame;
    frame.string(QByteArrayView(body.bytes()));
    return frame.take();
}

std::optional<QString> agentSignUsername(QByteArrayView data)
{
    SshWireReader r(data);
    if (!r.readString())
        return std::nullopt;
    auto type = r.readByte();
    if (!type || *type != kUserauthRequest)
        return std::nullopt;
    auto user = r.readString();
    if (!user)
        return std::nullopt;
    auto service = r.readString();
    if (!service || *service != QByteArrayView("ssh-connection"))
        return std::nullopt;
    auto method = r.readString();
    if (!method
        || (*method != QByteArrayView("publickey")
            && *method != QByteArrayView("publickey-hostbound-v00@openssh.com")))
        return std::nullopt;
    return textOf(*user);
}

QString signatureAlgorithmText(QByteArrayView signatureBlob)
{
    SshWireReader r(signatureBlob);
    auto name = r.readString();
    if (!name)
        return QStringLiteral("?");
    return textOf(*name);
}

QString sshFingerprint(QByteArrayView blob)
{
    const QByteArray digest = QCryptographicHash::hash(blob, QCryptographicHash::Sha256);
    return QStringLiteral("SHA256:")
        + QString::fromLatin1(digest.toBase64(QByteArray::OmitTrailingEquals));
}

} // namespace kestrow
