#include "remotedesktop/Login.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kestrow {

using RustDesk::LoginError;
using RustDesk::PeerInfo;

namespace {

QByteArray sha256(const QByteArray &a, const QByteArray &b)
{
    unsigned char out[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, a.constData(), size_t(a.size()));
    EVP_DigestUpdate(ctx, b.constData(), size_t(b.size()));
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

} // namespace

RustDeskLogin::RustDeskLogin(Identity identity, std::optional<QString> storedPassword,
                             std::optional<std::pair<QString, bool>> typedPassword)
    : m_identity(std::move(identity))
{
    if (typedPassword)
        m_candidate = std::make_pair(typedPassword->first, Source::typed(typedPassword->second));
    else if (storedPassword && !storedPassword->isEmpty())
        m_candidate = std::make_pair(*storedPassword, Source::stored());
}

QByteArray RustDeskLogin::passwordHash(const QString &password, const QString &salt, const QString &challenge)
{
    return sha256(sha256(password.toUtf8(), salt.toUtf8()), challenge.toUtf8());
}

RustDeskLogin::Action RustDeskLogin::loginRequest(const QString &password, Source source)
{
    m_inFlight = std::make_pair(password, source);
    RustDesk::LoginRequest r;
    r.username = m_identity.username;
    r.password = passwordHash(password, m_hash ? m_hash->salt : QString(), m_hash ? m_hash->challenge : QString());
    r.myId = m_identity.myId;
    r.myName = m_identity.myName;
    r.option = m_identity.option;
    r.videoAckRequired = false;
    r.sessionId = m_identity.sessionId;
    r.version = m_identity.version;
    r.myPlatform = m_identity.platform;
    return Action::send(std::move(r));
}

std::vector<RustDeskLogin::Action> RustDeskLogin::handle(const Event &event)
{
    if (m_authorized)
        return {};
    switch (event.kind) {
    case Event::Kind::hash:
        m_hash = event.hash;
        if (auto c = std::exchange(m_candidate, std::nullopt))
            return {loginRequest(c->first, c->second)};
        return {Action::askPassword(std::nullopt)};
    case Event::Kind::password:
        if (m_hash)
            return {loginRequest(event.text, Source::typed(event.remember))};
        m_candidate = std::make_pair(event.text, Source::typed(event.remember));
        return {};
    case Event::Kind::code:
        return {Action::send(RustDesk::Auth2FA{event.text})};
    case Event::Kind::response:
        break;
    }
    if (const auto *peer = std::get_if<PeerInfo>(&event.response.value)) {
        m_authorized = true;
        std::vector<Action> actions;
        if (auto sent = std::exchange(m_inFlight, std::nullopt)) {
            actions.push_back(Action::rememberForSession(sent->first));
            if (sent->second.kind == Source::Kind::typed && sent->second.remember)
                actions.push_back(Action::storePassword(sent->first));
        }
        actions.push_back(Action::authorized(*peer));
        return actions;
    }
    const QString &text = std::get<LoginError>(event.response.value).text;
    auto forgetIfStored = [&](std::vector<Action> &actions) {
        auto sent = std::exchange(m_inFlight, std::nullopt);
        if (sent && sent->second.kind == Source::Kind::stored)
            actions.push_back(Action::forgetStoredPassword());
    };
    if (text == QLatin1String("Wrong Password")) {
        std::vector<Action> actions;
        forgetIfStored(actions);
        actions.push_back(Action::askPassword(QStringLiteral("Wrong password.")));
        return actions;
    }
    if (text == QLatin1String("Empty Password")) {
        std::vector<Action> actions;
        forgetIfStored(actions);
        actions.push_back(Action::askPassword(std::nullopt));
        return actions;
    }
    if (text == QLatin1String("2FA Required"))
        return {Action::askCode(std::nullopt)};
    if (text == QLatin1String("Wrong 2FA Code"))
        return {Action::askCode(QStringLiteral("Wrong code."))};
    if (text == QLatin1String("No Password Access")) {
        m_inFlight.reset();
        return {Action::awaitApproval()};
    }
    if (text.isEmpty())
        return {Action::rejected(QStringLiteral("RustDesk refused the connection."))};
    return {Action::rejected(text)};
}

} // namespace kestrow
