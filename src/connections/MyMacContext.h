#pragma once

#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// What a resolved connection to one of the user's own Macs carries into its
// session. It lives only in memory; the screen-sharing password in it is never
// written anywhere.
struct MyMacContext {
    QString name;
    QString username;
    // The Mac's allow-list holds the public key of the connection's link key.
    bool keyAllowed = true;
    // The user blocked the connection's link key on their computers.
    bool keyBlocked = false;
    // The public half of that link key: a tab keeps this context for its
    // reconnects, so a block made since is looked up again when one fails.
    std::optional<QString> linkPublicKey;
    QUuid serverId;
    bool screenSharing = false;
    std::optional<qint64> rustDeskPort;
    std::optional<QString> rustDeskPassword;
    // The path of quorl on that Mac, as published; consumers use it only when
    // it is absolute and longer than "/".
    std::optional<QString> quorlPath;

    bool operator==(const MyMacContext &) const = default;
};

} // namespace kestrow

namespace kestrow {

struct SavedConnection;
struct CloudMacRecord;

// The context of a saved connection to one of the user's Macs (its
// `cloudServerId` is set), from the current cloud record of that Mac (none
// when it is gone) and the public key of the connection's link key.
MyMacContext makeMyMacContext(const SavedConnection &entry, const std::optional<CloudMacRecord> &record,
                              const std::optional<QString> &gosswayPublicKey);

// Whether the context's link key is blocked: as resolved, or blocked since
// (a tab keeps its context for its reconnects).
bool isLinkKeyBlocked(const MyMacContext &mac);

} // namespace kestrow
