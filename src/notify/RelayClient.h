#pragma once

#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <expected>
#include <optional>

class QNetworkAccessManager;

namespace kestrow {

// The notification relay's address layout.
struct RelayEndpoints {
    QUrl base;
    bool operator==(const RelayEndpoints &) const = default;

    // The build setting KESTROW_NOTIFY_RELAY_URL.
    static RelayEndpoints defaultBase();
    // base/v1/hosts/<host id>/devices/<device id>. Each id is one path segment
    // whatever it holds ("/", "?", "#" and "%" are percent-encoded), so a
    // crafted id can never point the authorised request elsewhere. An empty or
    // dot-only id ("." or "..") has no such form (URL libraries resolve even
    // its encoded dots) and gives none.
    std::optional<QUrl> deviceURL(const QString &hostId, const QString &deviceId) const;
};

struct RelayDevice {
    QString id;
    QString name;
    std::optional<QDateTime> registeredAt;
    std::optional<QDateTime> lastOkAt;
    std::optional<bool> unlimited;
    std::optional<qint64> today;
    std::optional<qint64> limit;
    bool operator==(const RelayDevice &) const = default;
};

struct RelayDeviceList {
    QList<RelayDevice> devices;
    bool operator==(const RelayDeviceList &) const = default;
    // A success answer's body; any entry that does not decode fails the list.
    static std::optional<RelayDeviceList> decode(const QByteArray &body);
};

// A device's quota figures at the relay.
struct DeviceQuota {
    bool unlimited = false;
    qint64 today = 0;
    qint64 limit = 0;
    bool operator==(const DeviceQuota &) const = default;
};

struct RelayError {
    enum class Kind { status, transport, decoding };
    Kind kind = Kind::decoding;
    qint64 code = 0;               // status
    std::optional<QString> reason; // status
    QString text;                  // transport
    bool operator==(const RelayError &) const = default;

    static RelayError status(qint64 code, std::optional<QString> reason) { return {Kind::status, code, std::move(reason), {}}; }
    static RelayError transport(QString text) { return {Kind::transport, 0, std::nullopt, std::move(text)}; }
    static RelayError decoding() { return {}; }
    QString description() const;
};

// The first 8 lowercase hex digits of SHA-256 of the device token's UTF-8 bytes.
QString sha256Hex(const QString &text);

// This computer's side of the notification relay: removing this device from
// a host's device list. The bearer token never reaches a log, and redirects
// are not followed, so the token only ever goes to the relay itself.
class RelayClient {
public:
    RelayClient(RelayEndpoints endpoints, QNetworkAccessManager *network);

    // Extra trusted certificates (tests).
    void setCaCertificates(QList<QSslCertificate> certificates) { m_ca = std::move(certificates); }
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

    QCoro::Task<std::expected<RelayDeviceList, RelayError>> remove(QString hostId, QString bearerToken,
                                                                  QString deviceId) const;

    const RelayEndpoints &endpoints() const { return m_endpoints; }

private:
    RelayEndpoints m_endpoints;
    QNetworkAccessManager *m_network;
    QList<QSslCertificate> m_ca;
    int m_timeoutMs = 20000;
};

} // namespace kestrow
