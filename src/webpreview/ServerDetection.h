#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <variant>

// The TCP servers that listen on a host under a workspace folder: the
// records the detection script prints and how they become one server per port.
namespace kestrow::webpreview {

// Where a socket listens.
struct Bind {
    enum class Kind { loopback4, any4, loopback6, any6, address };
    Kind kind = Kind::loopback4;
    QString address; // only for `address`

    static Bind of(Kind k) { return Bind{k, {}}; }
    static Bind at(QString text) { return Bind{Kind::address, std::move(text)}; }
    bool operator==(const Bind &o) const { return kind == o.kind && (kind != Kind::address || address == o.address); }
    // "127.0.0.1", "0.0.0.0", "::1", "::" or the address as the host gave it.
    QString text() const;
};

size_t qHash(const Bind &b, size_t seed = 0);

struct DetectedServer {
    int port = 0;
    QSet<Bind> binds;
    qint64 pid = 0;
    QString command;
    QString cwd;

    bool operator==(const DetectedServer &) const = default;
    // The bind a connection to the server should use.
    Bind preferredBind() const;
};

// `servers` (sorted by port), or the verdict that the host has neither /proc
// nor lsof.
struct ServerDetection {
    bool unsupported = false;
    QList<DetectedServer> servers;
    bool operator==(const ServerDetection &) const = default;
};

namespace ServerListParser {

struct Row {
    int port = 0;
    Bind bind;
    qint64 pid = 0;
    QString command;
    QString cwd;
    bool operator==(const Row &) const = default;
};

ServerDetection parse(const QString &output, const QString &root);
QList<Row> procRows(const QStringList &lines);
QList<Row> lsofRows(const QStringList &lines);
QList<DetectedServer> merge(const QList<Row> &rows, const QString &root);
std::optional<Bind> hexAddressBind(const QString &hex);
std::optional<std::array<quint8, 4>> hexIPv4Bytes(const QString &hex);
Bind ipv4Bind(const std::array<quint8, 4> &bytes);
Bind ipv6Bind(const std::array<quint8, 16> &bytes);
struct Endpoint {
    Bind bind;
    int port = 0;
};
std::optional<Endpoint> lsofEndpoint(const QString &name);

} // namespace ServerListParser

// The script's body after "root=<quoted root>\n".
QString detectionScriptBody();

} // namespace kestrow::webpreview
