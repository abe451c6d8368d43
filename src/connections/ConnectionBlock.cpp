#include "connections/ConnectionBlock.h"

#include "connections/LinkKeyServices.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace kestrow {

namespace {
SSHKeyCheck &sshKeyCheckSlot()
{
    static SSHKeyCheck check;
    return check;
}
} // namespace

QString ConnectionBlockError::description() const
{
    switch (kind) {
    case Kind::WrongFormat:
        return QStringLiteral("“%1” has the wrong format.").arg(detail);
    case Kind::GosswayKey:
        return QStringLiteral("The Gossway identity in the block can’t be read: ") + detail;
    case Kind::SSHKey:
        return QStringLiteral("The SSH key in the block can’t be read: ") + detail;
    case Kind::Incomplete:
        return QStringLiteral("The pasted text isn’t a complete connection block. Copy everything from the first "
                              "“{” to the last “}” and paste again.");
    case Kind::NoHost:
        return QStringLiteral("The pasted block has no “host”, so it isn’t a Kestrow connection block.");
    case Kind::NewerVersion:
        return QStringLiteral("This block is for a newer version of Kestrow. Update the app and paste again.");
    case Kind::BadType:
        return QStringLiteral("“type” must be “gossway” or “ssh”.");
    case Kind::BadPort:
        return QStringLiteral("“port” must be a number from 1 to 65535.");
    case Kind::BadAuth:
        return QStringLiteral("“auth” must be “none”, “password” or “key”.");
    case Kind::NoneNeedsGossway:
        return QStringLiteral("“auth”: “none” works only with “type”: “gossway”.");
    case Kind::TooLong:
        return QStringLiteral("The pasted text is too long to be a connection block.");
    case Kind::HostWithBlanks:
        return QStringLiteral("“host” holds more than a host name (“%1”). Put only the server’s name or address "
                              "there, the port in “port” and the user name in “username”.")
            .arg(detail);
    case Kind::TooDeep:
        return QStringLiteral("The pasted block is nested too deeply to be a connection block.");
    }
    return QString();
}

ConnectionBlockChecks ConnectionBlockChecks::defaults()
{
    ConnectionBlockChecks checks;
    checks.linkPrivateKeyPrefix = linkKeyServices().privateKeyPrefix();
    checks.isLinkAddress = [](const QString &host) { return linkKeyServices().isLinkAddress(host); };
    checks.checkGosswayKey = [](const QString &key) { return linkKeyServices().checkKey(key); };
    checks.checkSSHKey = [](const QString &key, const std::optional<QString> &passphrase) -> Result<> {
        const SSHKeyCheck &check = sshKeyCheckSlot();
        return check ? check(key, passphrase) : Result<>();
    };
    return checks;
}

QCoro::Task<BlockResult<PastedConnection>> parsePastedConnectionInBackground(QString text,
                                                                             ConnectionBlockChecks checks)
{
    QFuture<BlockResult<PastedConnection>> parsing = QtConcurrent::run(
        [text = std::move(text), checks = std::move(checks)] { return parsePastedConnection(text, checks); });
    co_return co_await parsing;
}

void setDefaultSSHKeyCheck(SSHKeyCheck check)
{
    sshKeyCheckSlot() = std::move(check);
}

} // namespace kestrow
