// The relay client against a stand-in relay over HTTPS with a throwaway
// certificate trusted by the client alone.
#include "notify/RelayClient.h"

#include "support/AsyncTest.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::runTask;
using kestrow::test::waitUntil;

namespace {

class StandInRelay {
public:
    StandInRelay()
    {
        const QString key = m_dir.filePath("key.pem");
        m_cert = m_dir.filePath("cert.pem");
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", key, "-out", m_cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                  "subjectAltName=IP:127.0.0.1"});
        EXPECT_TRUE(openssl.waitForFinished(60000));
        m_log = m_dir.filePath("requests.log");
        m_server.start("python3", {QStringLiteral(KESTROW_NOTIFY_TEST_DIR "/relay_server.py"), m_cert, key, m_log});
        EXPECT_TRUE(waitUntil([&] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; }));
        m_port = m_server.readLine().trimmed().toInt();
        EXPECT_GT(m_port, 0) << m_server.readAllStandardError().toStdString();
    }
    ~StandInRelay()
    {
        m_server.kill();
        m_server.waitForFinished(10000);
    }
    QUrl base() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/relay/").arg(m_port)); }
    QList<QSslCertificate> ca() const { return QSslCertificate::fromPath(m_cert); }
    // "<method>\t<raw path>\t<authorization>\t<user agent>" per request.
    QStringList requests() const
    {
        QFile f(m_log);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir;
    QString m_cert;
    QString m_log;
    QProcess m_server;
    int m_port = 0;
};

TEST(RelayClient, answersBecomeDeviceListsOrTheRelaysErrors)
{
    StandInRelay relay;
    QNetworkAccessManager network;
    RelayClient client({relay.base()}, &network);
    client.setCaCertificates(relay.ca());
    client.setTimeoutMs(1500);

    const auto ok = runTask(client.remove("host-1", "ok", "abcd1234"));
    ASSERT_TRUE(ok.has_value()) << ok.error().description().toStdString();
    ASSERT_EQ(ok->devices.size(), 1);
    EXPECT_EQ(ok->devices[0].name, "Laptop");
    EXPECT_EQ(ok->devices[0].limit, std::optional<qint64>(50));
    EXPECT_EQ(ok->devices[0].registeredAt, QDateTime::fromString("2026-01-02T03:04:05Z", Qt::ISODate));

    struct Case {
        const char *token;
        RelayError error;
        const char *description;
    };
    const QList<Case> cases = {
        {"empty", RelayError::decoding(), "relay answer unreadable"},
        {"missing-name", RelayError::decoding(), "relay answer unreadable"},
        {"denied", RelayError::status(401, QStringLiteral("bad token")), "relay answered 401 (bad token)"},
        {"broken", RelayError::status(500, std::nullopt), "relay answered 500"},
        // Not followed: the token stays with the relay.
        {"redirect", RelayError::status(307, std::nullopt), "relay answered 307"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        const auto result = runTask(client.remove("host-1", c.token, "abcd1234"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(result.error().description(), c.description);
    }
    const auto slow = runTask(client.remove("host-1", "slow", "abcd1234"));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, RelayError::Kind::transport);
    const auto endless = runTask(client.remove("host-1", "endless", "abcd1234"));
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error(), RelayError::transport(QStringLiteral("The relay's answer is larger than 256 KB.")));

    const QStringList log = relay.requests();
    ASSERT_GE(log.size(), 8);
    for (const QString &line : log) {
        const QStringList f = line.split('\t');
        ASSERT_EQ(f.size(), 4) << line.toStdString();
        EXPECT_EQ(f[0], "DELETE");
        EXPECT_TRUE(f[3].startsWith("kestrow/")) << f[3].toStdString();
        EXPECT_NE(f[1], "/elsewhere") << "a redirect is not followed";
    }
    EXPECT_EQ(log[0].split('\t')[1], "/relay/v1/hosts/host-1/devices/abcd1234");
    EXPECT_EQ(log[0].split('\t')[2], "Bearer ok");
}

TEST(RelayClient, eachIdStaysOnePathSegmentWhateverItHolds)
{
    StandInRelay relay;
    QNetworkAccessManager network;
    RelayClient client({relay.base()}, &network);
    client.setCaCertificates(relay.ca());

    const QStringList hostIds = {"a/b", "x?y=1", "x#frag", "100%", "with space", "../../admin", "..x"};
    for (const QString &host : hostIds)
        runTask(client.remove(host, "ok", "../dev"));
    // Ids a path reads as "here", "the parent" or nothing are refused unsent.
    for (const auto &[host, device] : {std::pair{"..", "abcd1234"}, std::pair{".", "abcd1234"},
                                       std::pair{"host-1", ".."}, std::pair{"", "abcd1234"}}) {
        const auto refused = runTask(client.remove(host, "ok", device));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, RelayError::Kind::transport);
    }
    const QStringList log = relay.requests();
    ASSERT_EQ(log.size(), hostIds.size());
    static const QRegularExpression shape(QStringLiteral("^/relay/v1/hosts/([^/?#]+)/devices/([^/?#]+)$"));
    for (qsizetype i = 0; i < log.size(); ++i) {
        const QString path = log[i].split('\t')[1];
        const auto m = shape.match(path);
        ASSERT_TRUE(m.hasMatch()) << hostIds[i].toStdString() << " went to " << path.toStdString();
        EXPECT_EQ(QUrl::fromPercentEncoding(m.captured(1).toUtf8()), hostIds[i]);
        EXPECT_EQ(QUrl::fromPercentEncoding(m.captured(2).toUtf8()), "../dev");
    }
}

TEST(RelayClient, theDeviceIdIsEightLowercaseHexDigitsOfTheTokensDigest)
{
    // printf 'token-1' | sha256sum
    EXPECT_EQ(sha256Hex("token-1"), "3f08aace");
    for (const QString &token : {QString(), QStringLiteral("ü"), QString(500, 'x')})
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}$").match(sha256Hex(token)).hasMatch());
}

} // namespace
