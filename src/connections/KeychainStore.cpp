#include "connections/KeychainStore.h"

#include "platform/Keychain.h"

namespace kestrow {

Result<std::optional<QString>> keychainRead(const QString &account)
{
    return keychainBackend().read(account);
}

Result<bool> keychainContains(const QString &account)
{
    return keychainBackend().contains(account);
}

Result<> keychainWrite(const QString &value, const QString &account)
{
    // A value that can't be encoded as UTF-8 without loss is refused before the
    // old item is touched.
    if (!value.isValidUtf16())
        return fail(QStringLiteral("The secret contains text that can’t be stored."),
                    int(KeychainErrorCode::Failed));
    return keychainBackend().write(account, value);
}

Result<> keychainDelete(const QString &account)
{
    return keychainBackend().remove(account);
}

namespace KeychainAccount {

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString savedConnectionPassword(const QUuid &connectionId)
{
    return QStringLiteral("Kestrow.ssh.") + idText(connectionId);
}

QString sshKeyPrivate(const QUuid &keyId)
{
    return QStringLiteral("Kestrow.sshkey.priv.") + idText(keyId);
}

QString sshKeyPassphrase(const QUuid &keyId)
{
    return QStringLiteral("Kestrow.sshkey.pass.") + idText(keyId);
}

QString gosswayKeyPrivate(const QUuid &keyId)
{
    return QStringLiteral("Kestrow.gossway.priv.") + idText(keyId);
}

QString gosswayServer()
{
    return QStringLiteral("Kestrow.gossway.server");
}

QString rustDeskServerPassword()
{
    return QStringLiteral("Kestrow.rustdesk.serverpw");
}

QString rustDeskPassword(const QString &host)
{
    return QStringLiteral("Kestrow.rustdesk.") + host;
}

QString notifySubscribe(const QUuid &connectionId)
{
    return QStringLiteral("Kestrow.notify.subscribe.") + idText(connectionId);
}

} // namespace KeychainAccount
} // namespace kestrow
