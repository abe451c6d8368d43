// Reading pasted connection text: a block, a bare link key or a key file,
// repairing what chat and mail programs do to it on the way.
#include "connections/ConnectionBlock.h"
#include "connections/TextTrim.h"

#include <algorithm>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace kestrow {

namespace {

using E = ConnectionBlockError::Kind;

std::unexpected<ConnectionBlockError> blockError(E kind, QString detail = {})
{
    return std::unexpected(ConnectionBlockError{kind, std::move(detail)});
}

// Appends one scalar (a code point) to a string.
void appendScalar(QString &out, char32_t scalar)
{
    if (QChar::requiresSurrogates(scalar)) {
        out.append(QChar(QChar::highSurrogate(scalar)));
        out.append(QChar(QChar::lowSurrogate(scalar)));
    } else {
        out.append(QChar(char16_t(scalar)));
    }
}

// Walks a string by Unicode scalar; unpaired surrogates come through as themselves.
template <class F>
void forEachScalar(const QString &text, F f)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            f(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else {
            f(char32_t(c.unicode()));
        }
    }
}

struct JsonShape {
    int depth = 0;                // how deeply objects and arrays nest, strings skipped
    bool controlInString = false; // a raw control character inside a string
};

// Qt's reader takes raw line breaks inside strings, which strict JSON forbids;
// such a candidate must fail so the line-joined one is tried.
JsonShape jsonShape(const QString &text)
{
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false, control = false;
    for (QChar c : text) {
        if (inString) {
            if (c.unicode() < 0x20)
                control = true;
            if (escaped)
                escaped = false;
            else if (c == u'\\')
                escaped = true;
            else if (c == u'"')
                inString = false;
        } else if (c == u'"') {
            inString = true;
        } else if (c == u'{' || c == u'[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == u'}' || c == u']') {
            depth = std::max(0, depth - 1);
        }
    }
    return {deepest, control};
}

// Repairs string values a mail or chat program broke over several lines: a
// break inside a string goes, with the blanks before it and the white space
// after it. Text outside strings is untouched.
QString joinBrokenLines(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool inString = false, escaped = false, skipping = false;
    forEachScalar(text, [&](char32_t s) {
        if (skipping) {
            if (s == U'\t' || s == U'\n' || s == U'\r' || s == U' ')
                return;
            skipping = false;
        } else if (!inString) {
            appendScalar(out, s);
            if (s == U'"')
                inString = true;
            return;
        } else if (escaped) {
            appendScalar(out, s);
            escaped = false;
            return;
        }
        // Inside a string, not escaped.
        if (s == U'"') {
            appendScalar(out, s);
            inString = false;
        } else if (s == U'\\') {
            appendScalar(out, s);
            escaped = true;
        } else if (s == U'\n' || s == U'\r') {
            while (!out.isEmpty() && (out.back() == u' ' || out.back() == u'\t'))
                out.chop(1);
            skipping = true;
        } else {
            appendScalar(out, s);
        }
    });
    return out;
}

struct FoundObject {
    QJsonObject object;
    QString text;
};

BlockResult<std::optional<FoundObject>> findJsonObject(const QString &text)
{
    const qsizetype first = text.indexOf(u'{');
    const qsizetype last = text.lastIndexOf(u'}');
    if (first < 0 || last < 0 || last < first)
        return std::optional<FoundObject>();
    const QString raw = text.mid(first, last - first + 1);
    QString straightened = raw;
    for (QChar quote : {QChar(0x201C), QChar(0x201D), QChar(0x201E), QChar(0x201F), QChar(0x2033)})
        straightened.replace(quote, u'"');
    const QString joined = joinBrokenLines(straightened);

    for (const QString *candidate : std::initializer_list<const QString *>{&raw, &straightened, &joined}) {
        const JsonShape shape = jsonShape(*candidate);
        if (shape.depth > kMaxPastedJsonDepth)
            return blockError(E::TooDeep);
        if (shape.controlInString)
            continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(candidate->toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && doc.isObject())
            return std::optional<FoundObject>(FoundObject{doc.object(), *candidate});
    }
    return std::optional<FoundObject>();
}

// A JSON number, not a Boolean, whole and of magnitude below 1,000,000,000.
std::optional<qint64> integerValue(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 1e9)
        return std::nullopt;
    return qint64(d);
}

// Lower case without spaces, hyphens and underscores: "Direct-SSH" reads "directssh".
QString word(const QString &text)
{
    QString out = text.toLower();
    out.remove(u' ');
    out.remove(u'-');
    out.remove(u'_');
    return out;
}

bool isAbsent(const QJsonValue &v)
{
    return v.isUndefined() || v.isNull();
}

// Optional trimmed text: absent, null or empty gives none; another type fails,
// naming `reportedKey` (the enclosing member for nested texts) or `key`.
BlockResult<std::optional<QString>> optionalTrimmed(const QJsonObject &o, const QString &key,
                                                    const QString &reportedKey = {})
{
    const QJsonValue v = o.value(key);
    if (isAbsent(v))
        return std::optional<QString>();
    if (!v.isString())
        return blockError(E::WrongFormat, reportedKey.isEmpty() ? key : reportedKey);
    const QString text = text::trimBlanksAndLineBreaks(v.toString());
    return text.isEmpty() ? std::optional<QString>() : std::optional<QString>(text);
}

// Every text inside a key file loses its white space and line breaks.
QJsonValue stripTexts(const QJsonValue &v)
{
    if (v.isString())
        return text::removeBlanksAndLineBreaks(v.toString());
    if (v.isArray()) {
        QJsonArray out;
        for (const QJsonValue &e : v.toArray())
            out.append(stripTexts(e));
        return out;
    }
    if (v.isObject()) {
        QJsonObject out;
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            out.insert(it.key(), stripTexts(it.value()));
        return out;
    }
    return v;
}

BlockResult<std::optional<ConnectionBlock::SSHKeyMaterial>> readSSHKey(const QJsonObject &o)
{
    const QString key = QStringLiteral("sshKey");
    const QJsonValue v = o.value(key);
    if (isAbsent(v))
        return std::optional<ConnectionBlock::SSHKeyMaterial>();
    ConnectionBlock::SSHKeyMaterial material;
    if (v.isString()) {
        material.privateKey = text::trimBlanksAndLineBreaks(v.toString());
    } else if (v.isObject()) {
        const QJsonObject k = v.toObject();
        const QJsonValue priv = k.value(QLatin1String("privateKey"));
        if (!priv.isString())
            return blockError(E::WrongFormat, key);
        material.privateKey = text::trimBlanksAndLineBreaks(priv.toString());
        auto name = optionalTrimmed(k, QStringLiteral("name"), key);
        if (!name)
            return std::unexpected(name.error());
        material.name = *name;
        const QJsonValue passphrase = k.value(QLatin1String("passphrase"));
        if (!isAbsent(passphrase)) {
            if (!passphrase.isString())
                return blockError(E::WrongFormat, key);
            if (!passphrase.toString().isEmpty())
                material.passphrase = passphrase.toString();
        }
    } else {
        return blockError(E::WrongFormat, key);
    }
    if (material.privateKey.isEmpty())
        return blockError(E::WrongFormat, key);
    return std::optional<ConnectionBlock::SSHKeyMaterial>(material);
}

BlockResult<std::optional<ConnectionBlock::GosswayIdentity>> readGosswayIdentity(const QJsonObject &o)
{
    const QString key = QStringLiteral("gosswayIdentity");
    const QJsonValue v = o.value(key);
    if (isAbsent(v))
        return std::optional<ConnectionBlock::GosswayIdentity>();
    ConnectionBlock::GosswayIdentity identity;
    if (v.isString()) {
        identity.keyText = text::removeBlanksAndLineBreaks(v.toString());
    } else if (v.isObject()) {
        const QJsonObject k = v.toObject();
        const QJsonValue keyValue = k.value(QLatin1String("key"));
        if (keyValue.isString()) {
            identity.keyText = text::removeBlanksAndLineBreaks(keyValue.toString());
        } else if (keyValue.isObject()) {
            const QJsonObject file = stripTexts(keyValue).toObject();
            identity.keyText = QString::fromUtf8(QJsonDocument(file).toJson(QJsonDocument::Compact));
        } else {
            return blockError(E::WrongFormat, key);
        }
        auto name = optionalTrimmed(k, QStringLiteral("name"), key);
        if (!name)
            return std::unexpected(name.error());
        identity.name = *name;
    } else {
        return blockError(E::WrongFormat, key);
    }
    if (identity.keyText.isEmpty())
        return blockError(E::WrongFormat, key);
    return std::optional<ConnectionBlock::GosswayIdentity>(identity);
}

Result<> checkKey(const ConnectionBlockChecks &checks, const QString &keyText)
{
    return checks.checkGosswayKey ? checks.checkGosswayKey(keyText) : Result<>();
}

} // namespace

QString normalizePastedText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t s) {
        switch (s) {
        case 0x00A0:
        case 0x2007:
        case 0x202F:
            out.append(u' ');
            break;
        case 0x200B:
        case 0x200C:
        case 0x200D:
        case 0xFEFF:
            break;
        default:
            appendScalar(out, s);
        }
    });
    return text::trimBlanksAndLineBreaks(out);
}

BlockResult<PastedConnection> parsePastedConnection(const QString &pasted, const ConnectionBlockChecks &checks)
{
    if (pasted.size() > kMaxPastedTextLength)
        return blockError(E::TooLong);
    const QString text = normalizePastedText(pasted);

    // A bare link private key.
    if (!checks.linkPrivateKeyPrefix.isEmpty() && text.startsWith(checks.linkPrivateKeyPrefix)) {
        if (auto checked = checkKey(checks, text); !checked)
            return blockError(E::GosswayKey, checked.error().message);
        return PastedConnection(ConnectionBlock::GosswayIdentity{std::nullopt, text});
    }

    auto found = findJsonObject(text);
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return blockError(E::Incomplete);
    const FoundObject &object = **found;

    // A key file of the link's command-line tool.
    if (!object.object.contains(QLatin1String("host")) && object.object.contains(QLatin1String("Private"))) {
        if (auto checked = checkKey(checks, object.text); !checked)
            return blockError(E::GosswayKey, checked.error().message);
        return PastedConnection(ConnectionBlock::GosswayIdentity{std::nullopt, object.text});
    }

    auto block = parseConnectionBlock(object.object, checks);
    if (!block)
        return std::unexpected(block.error());
    return PastedConnection(*block);
}

BlockResult<ConnectionBlock> parseConnectionBlock(const QJsonObject &o, const ConnectionBlockChecks &checks)
{
    ConnectionBlock block;

    // 1. Format version.
    if (o.contains(QLatin1String("kestrow"))) {
        const auto version = integerValue(o.value(QLatin1String("kestrow")));
        if (!version)
            return blockError(E::WrongFormat, QStringLiteral("kestrow"));
        if (*version >= 2)
            return blockError(E::NewerVersion);
    }

    // 2. Host.
    if (!o.contains(QLatin1String("host")))
        return blockError(E::NoHost);
    const QJsonValue host = o.value(QLatin1String("host"));
    if (!host.isString())
        return blockError(E::WrongFormat, QStringLiteral("host"));
    // A value broken over lines has been joined already; a blank still
    // inside separates words ("ssh -p 2222 alice@host"), which joined up
    // would make a host that exists nowhere.
    const QString hostText = text::trimBlanksAndLineBreaks(host.toString());
    if (std::any_of(hostText.begin(), hostText.end(), [](QChar c) { return text::isBlank(c); }))
        return blockError(E::HostWithBlanks, hostText.left(80));
    block.host = text::removeBlanksAndLineBreaks(hostText);
    if (block.host.isEmpty())
        return blockError(E::NoHost);

    // 3. Name.
    auto name = optionalTrimmed(o, QStringLiteral("name"));
    if (!name)
        return std::unexpected(name.error());
    block.name = *name;

    // 4. User name, then "user".
    auto username = optionalTrimmed(o, QStringLiteral("username"));
    if (!username)
        return std::unexpected(username.error());
    if (!*username) {
        username = optionalTrimmed(o, QStringLiteral("user"));
        if (!username)
            return std::unexpected(username.error());
    }
    block.username = *username;

    // 5. Port.
    if (o.contains(QLatin1String("port"))) {
        const QJsonValue port = o.value(QLatin1String("port"));
        std::optional<qint64> value;
        if (port.isString())
            value = text::decimalInteger(text::trimBlanks(port.toString()));
        else
            value = integerValue(port);
        if (!value || *value < 1 || *value > 65535)
            return blockError(E::BadPort);
        block.port = int(*value);
    }

    // 6. Password, kept as typed.
    const QJsonValue password = o.value(QLatin1String("password"));
    if (!isAbsent(password)) {
        if (!password.isString())
            return blockError(E::WrongFormat, QStringLiteral("password"));
        if (!password.toString().isEmpty())
            block.password = password.toString();
    }

    // 7, 8. Embedded keys.
    auto sshKey = readSSHKey(o);
    if (!sshKey)
        return std::unexpected(sshKey.error());
    block.sshKey = *sshKey;
    auto identity = readGosswayIdentity(o);
    if (!identity)
        return std::unexpected(identity.error());
    block.gosswayIdentity = *identity;

    // 9. Kind.
    if (o.contains(QLatin1String("type"))) {
        const QJsonValue type = o.value(QLatin1String("type"));
        const QString w = type.isString() ? word(type.toString()) : QString();
        if (w == QLatin1String("gossway"))
            block.kind = ConnectionBlock::Kind::Gossway;
        else if (w == QLatin1String("ssh") || w == QLatin1String("direct") || w == QLatin1String("directssh"))
            block.kind = ConnectionBlock::Kind::SSH;
        else
            return blockError(E::BadType);
    } else if (block.gosswayIdentity || (checks.isLinkAddress && checks.isLinkAddress(block.host))) {
        block.kind = ConnectionBlock::Kind::Gossway;
    } else {
        block.kind = ConnectionBlock::Kind::SSH;
    }

    // 10. Login method.
    if (o.contains(QLatin1String("auth"))) {
        const QJsonValue auth = o.value(QLatin1String("auth"));
        const QString w = auth.isString() ? word(auth.toString()) : QString();
        if (w == QLatin1String("none"))
            block.auth = ConnectionBlock::Auth::None;
        else if (w == QLatin1String("password"))
            block.auth = ConnectionBlock::Auth::Password;
        else if (w == QLatin1String("key") || w == QLatin1String("privatekey") || w == QLatin1String("sshkey"))
            block.auth = ConnectionBlock::Auth::Key;
        else
            return blockError(E::BadAuth);
        if (block.auth == ConnectionBlock::Auth::None && block.kind == ConnectionBlock::Kind::SSH)
            return blockError(E::NoneNeedsGossway);
    } else if (block.sshKey) {
        block.auth = ConnectionBlock::Auth::Key;
    } else if (block.password) {
        block.auth = ConnectionBlock::Auth::Password;
    } else {
        block.auth = block.kind == ConnectionBlock::Kind::Gossway ? ConnectionBlock::Auth::None
                                                                  : ConnectionBlock::Auth::Password;
    }

    // 11. Drop what the kind and the login don't use.
    if (block.kind == ConnectionBlock::Kind::SSH)
        block.gosswayIdentity.reset();
    if (block.auth != ConnectionBlock::Auth::Key)
        block.sshKey.reset();
    if (block.auth != ConnectionBlock::Auth::Password)
        block.password.reset();

    // 12, 13. Test the keys that remain.
    if (block.gosswayIdentity) {
        if (auto checked = checkKey(checks, block.gosswayIdentity->keyText); !checked)
            return blockError(E::GosswayKey, checked.error().message);
    }
    if (block.sshKey && checks.checkSSHKey) {
        if (auto checked = checks.checkSSHKey(block.sshKey->privateKey, block.sshKey->passphrase); !checked)
            return blockError(E::SSHKey, checked.error().message);
    }
    return block;
}

} // namespace kestrow
