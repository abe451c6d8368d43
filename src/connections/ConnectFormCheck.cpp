#include "connections/ConnectFormCheck.h"

#include "connections/TextTrim.h"

#include <QStringList>

#include <algorithm>

namespace kestrow::ConnectFormCheck {

QList<Field> allFields()
{
    return {Field::Host, Field::Port, Field::Identity, Field::Username, Field::Password, Field::Key};
}

QString fieldLabel(Field field)
{
    switch (field) {
    case Field::Host:
        return QStringLiteral("Server");
    case Field::Port:
        return QStringLiteral("Port");
    case Field::Identity:
        return QStringLiteral("Identity");
    case Field::Username:
        return QStringLiteral("Username");
    case Field::Password:
        return QStringLiteral("Password");
    case Field::Key:
        return QStringLiteral("Key");
    }
    return QString();
}

namespace {

// What a direct host field holds beyond a host name or address: the parts
// an ssh command line or URL writes around the host have fields of their
// own, and a resolver would only fail on them later ("No address found").
std::optional<QString> hostShapeProblem(const QString &host)
{
    if (std::any_of(host.begin(), host.end(), [](QChar c) { return text::isBlank(c) || text::isLineBreak(c); }))
        return QStringLiteral("A host name has no spaces. Enter only the server’s name or address here; the user "
                              "name and the port have fields of their own.");
    if (const qsizetype scheme = host.indexOf(QLatin1String("://")); scheme >= 0)
        return QStringLiteral("Enter the server’s name or address without “%1”; the user name and the port have "
                              "fields of their own.")
            .arg(host.left(scheme + 3));
    if (const qsizetype at = host.lastIndexOf(u'@'); at >= 0)
        return QStringLiteral("Enter only the server’s name or address here, and the user name (“%1”) in the "
                              "Username field.")
            .arg(host.left(at));
    if (host.startsWith(u'[') || host.endsWith(u']'))
        return QStringLiteral("Enter the address without square brackets; the port goes in the Port field.");
    // Two colons or more make an IPv6 address; one separates a port.
    if (host.count(u':') == 1)
        return QStringLiteral("Enter only the server’s name or address here, and the port (“%1”) in the Port "
                              "field.")
            .arg(host.mid(host.indexOf(u':') + 1));
    return std::nullopt;
}

} // namespace

QList<Issue> check(const Input &input, bool editing)
{
    QList<Issue> issues;
    auto error = [&](Field field, const QString &message) { issues.append({field, Severity::Error, message}); };

    const QString host = text::trimBlanksAndLineBreaks(input.host);
    if (input.hostBlockError)
        error(Field::Host, *input.hostBlockError);
    else if (host.isEmpty())
        error(Field::Host, input.isGossway
                  ? QStringLiteral("Paste the server’s Gossway address (qv…) or enter its DNS name.")
                  : QStringLiteral("Enter the server’s host name or IP address."));
    else if (input.isGossway && input.gosswayHostProblem)
        error(Field::Host, *input.gosswayHostProblem);
    else if (!input.isGossway)
        if (const std::optional<QString> problem = hostShapeProblem(host))
            error(Field::Host, *problem);

    const auto port = text::decimalInteger(text::trimBlanks(input.port));
    if (!port || *port < 1 || *port > 65535)
        error(Field::Port, QStringLiteral("Enter a port number from 1 to 65535."));

    if (input.isGossway && !input.gosswayKeyId && !editing)
        issues.append({Field::Identity, Severity::Warning,
                       QStringLiteral("Ephemeral identity: this device shows the server a new random key. A server "
                                      "that allows only specific keys ignores it, and connecting times out. If you "
                                      "were given a key or a connection block, paste it at the top of this form.")});

    if (text::trimBlanks(input.username).isEmpty())
        error(Field::Username, QStringLiteral("Enter the user name to log in as."));

    switch (input.authType) {
    case SavedConnection::AuthType::Password:
        if (input.password.isEmpty())
            error(Field::Password, QStringLiteral("Enter the password, or choose another method."));
        break;
    case SavedConnection::AuthType::PrivateKey:
        if (input.storedKeyCount == 0)
            error(Field::Key, QStringLiteral("Add an SSH key in Settings → SSH Keys, or choose another method."));
        else if (!input.selectedKeyId)
            error(Field::Key, QStringLiteral("Choose which SSH key to use."));
        break;
    case SavedConnection::AuthType::None:
        break;
    }
    return issues;
}

std::optional<QString> summary(const QList<Issue> &issues, bool editing)
{
    QStringList labels;
    for (const auto &issue : issues)
        if (issue.severity == Severity::Error)
            labels << fieldLabel(issue.field);
    if (labels.isEmpty()) {
        if (issues.isEmpty())
            return std::nullopt;
        return QStringLiteral("Check the warning below, then click Connect Anyway.");
    }
    return QStringLiteral("Can’t %1 yet. Fix the highlighted fields: %2.")
        .arg(editing ? QStringLiteral("save") : QStringLiteral("connect"), labels.join(QStringLiteral(", ")));
}

} // namespace kestrow::ConnectFormCheck
