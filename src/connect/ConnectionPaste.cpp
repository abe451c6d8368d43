#include "connect/ConnectionPaste.h"

#include "connections/KeychainStore.h"
#include "connections/TextTrim.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayBindings.h"
#include "link/app/GosswayKeyManager.h"

#include <QPointer>
#include <QStringList>

namespace kestrow {

namespace {

QString quoted(const QString &name)
{
    return QStringLiteral("\u201C") + name + QStringLiteral("\u201D");
}

Error storeClosed()
{
    return Error(QStringLiteral("The key store closed before the key was saved."));
}

} // namespace

PasteImporters PasteImporters::over(GosswayKeyManager *gosswayKeys, SSHKeyManager *sshKeys, SecretReader reader)
{
    PasteImporters importers;
    QPointer<GosswayKeyManager> gossway(gosswayKeys);
    QPointer<SSHKeyManager> ssh(sshKeys);
    importers.importGosswayIdentity = [gossway](std::optional<QString> name,
                                                QString keyText) -> QCoro::Task<Result<ImportedKey>> {
        if (!gossway)
            co_return std::unexpected(storeClosed());
        auto info = gosswayKeyInfo(keyText);
        if (!info)
            co_return std::unexpected(Error(info.error().description()));
        bool existed = false;
        for (const GosswayKey &key : gossway->keys())
            existed = existed || key.publicKey == info->publicKey;
        auto key = gossway->importKey(name.value_or(QString()), keyText);
        if (!key)
            co_return std::unexpected(Error(key.error().description()));
        co_return ImportedKey{key->id, key->name, existed};
    };
    importers.importSSHKey = [ssh, reader](ConnectionBlock::SSHKeyMaterial material) -> QCoro::Task<Result<ImportedKey>> {
        if (!ssh)
            co_return std::unexpected(storeClosed());
        const QString trimmed = text::trimBlanksAndLineBreaks(material.privateKey);
        const QList<SSHKey> keys = ssh->keys();
        QStringList accounts;
        for (const SSHKey &key : keys)
            accounts.append(KeychainAccount::sshKeyPrivate(key.id));
        const auto stored = co_await readSecrets(accounts, reader);
        if (!ssh)
            co_return std::unexpected(storeClosed());
        for (const SSHKey &key : keys) {
            const SecretRead value = stored.value(KeychainAccount::sshKeyPrivate(key.id));
            // A keyring that can't be read must not lead to a second copy of
            // a key the user already has.
            if (!value)
                co_return std::unexpected(value.error());
            if (*value && text::trimBlanksAndLineBreaks(**value) == trimmed)
                co_return ImportedKey{key.id, key.name, true};
        }
        auto saved = co_await ssh->storeKey(material.name.value_or(QString()), trimmed,
                                            material.passphrase.value_or(QString()), QString());
        if (!saved)
            co_return std::unexpected(saved.error());
        co_return ImportedKey{saved->id, saved->name, false};
    };
    importers.defaultGosswayKeyId = [gossway]() -> std::optional<QUuid> {
        if (!gossway)
            return std::nullopt;
        const auto key = gossway->defaultKey();
        return key ? std::optional<QUuid>(key->id) : std::nullopt;
    };
    return importers;
}

QCoro::Task<PasteOutcome> applyPastedConnection(QString text, ConnectionFormValues values, ConnectionBlockChecks checks,
                                                PasteImporters importers)
{
    const auto failed = [&values](const QString &message) {
        return PasteOutcome{ConnectionPasteResult{false, message}, values};
    };
    const auto parsed = co_await parsePastedConnectionInBackground(text, checks);
    if (!parsed)
        co_return failed(parsed.error().description());

    if (const auto *identity = std::get_if<ConnectionBlock::GosswayIdentity>(&*parsed)) {
        const auto imported = co_await importers.importGosswayIdentity(identity->name, identity->keyText);
        if (!imported)
            co_return failed(imported.error().message);
        ConnectionFormValues next = values;
        next.transport = SavedConnection::Transport::Gossway;
        next.gosswayKeyId = imported->id;
        QString message = imported->existed
            ? QStringLiteral("Selected the Gossway identity ") + quoted(imported->name) + QStringLiteral(" you already have.")
            : QStringLiteral("Imported the Gossway identity ") + quoted(imported->name) + QStringLiteral(" and selected it.");
        message += QStringLiteral(" Fill in the server and click Connect.");
        co_return PasteOutcome{ConnectionPasteResult{true, message}, next};
    }

    const ConnectionBlock block = std::get<ConnectionBlock>(*parsed);
    ConnectionFormValues next;
    QStringList sentences;
    sentences.append(block.name ? QStringLiteral("Filled in from ") + quoted(*block.name) + QStringLiteral(".")
                                : QStringLiteral("Filled in from the pasted connection."));
    if (block.kind == ConnectionBlock::Kind::Gossway) {
        if (block.gosswayIdentity) {
            const auto imported =
                co_await importers.importGosswayIdentity(block.gosswayIdentity->name, block.gosswayIdentity->keyText);
            if (!imported)
                co_return failed(imported.error().message);
            next.gosswayKeyId = imported->id;
            sentences.append(imported->existed ? QStringLiteral("Using the Gossway identity ") + quoted(imported->name)
                                                     + QStringLiteral(" you already have.")
                                               : QStringLiteral("Imported the Gossway identity ") + quoted(imported->name)
                                                     + QStringLiteral("."));
        } else {
            next.gosswayKeyId = importers.defaultGosswayKeyId();
        }
    }
    if (block.auth == ConnectionBlock::Auth::Key && block.sshKey) {
        const auto imported = co_await importers.importSSHKey(*block.sshKey);
        if (!imported)
            co_return failed(imported.error().message);
        next.selectedKeyId = imported->id;
        sentences.append(imported->existed ? QStringLiteral("Using the SSH key ") + quoted(imported->name)
                                                 + QStringLiteral(" you already have.")
                                           : QStringLiteral("Imported the SSH key ") + quoted(imported->name)
                                                 + QStringLiteral("."));
    }
    next.transport = block.kind == ConnectionBlock::Kind::Gossway ? SavedConnection::Transport::Gossway
                                                                  : SavedConnection::Transport::Direct;
    next.host = block.host;
    next.port = QString::number(block.port);
    next.username = block.username.value_or(QString());
    switch (block.auth) {
    case ConnectionBlock::Auth::None:
        next.authType = SavedConnection::AuthType::None;
        break;
    case ConnectionBlock::Auth::Password:
        next.authType = SavedConnection::AuthType::Password;
        break;
    case ConnectionBlock::Auth::Key:
        next.authType = SavedConnection::AuthType::PrivateKey;
        break;
    }
    next.password = block.password.value_or(QString());
    next.name = block.name.value_or(QString());
    sentences.append(QStringLiteral("Check the fields and click Connect."));
    co_return PasteOutcome{ConnectionPasteResult{true, sentences.join(u' ')}, next};
}

} // namespace kestrow
