#include "connections/SSHConnectionInfo.h"

namespace kestrow {

using AuthMethod = SSHConnectionInfo::AuthMethod;
using Transport = SSHConnectionInfo::Transport;

AuthMethod AuthMethod::password(QString password)
{
    AuthMethod m;
    m.m_value = Password{std::move(password)};
    return m;
}

AuthMethod AuthMethod::privateKey(QString privateKey, std::optional<QString> passphrase)
{
    AuthMethod m;
    m.m_value = PrivateKey{std::move(privateKey), std::move(passphrase)};
    return m;
}

AuthMethod AuthMethod::none()
{
    return AuthMethod();
}

AuthMethod::Kind AuthMethod::kind() const
{
    if (std::holds_alternative<Password>(m_value))
        return Kind::Password;
    if (std::holds_alternative<PrivateKey>(m_value))
        return Kind::PrivateKey;
    return Kind::None;
}

Transport Transport::gossway(std::optional<QString> privateKey, std::optional<QString> keyName)
{
    Transport t;
    t.m_kind = Kind::Gossway;
    t.m_gossway = Gossway{std::move(privateKey), std::move(keyName)};
    return t;
}

Transport Transport::direct()
{
    return Transport();
}

Transport Transport::local()
{
    Transport t;
    t.m_kind = Kind::Local;
    return t;
}

} // namespace kestrow
