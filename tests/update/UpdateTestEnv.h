#pragma once

// A local HTTPS feed server with a throwaway certificate, a throwaway release
// key, archives built by Python's tarfile and a stand-in installation whose
// program reports its build. Everything lives in one temporary folder.

#include "support/AsyncTest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow::test {

inline const QString kTestAppId = QStringLiteral("test.kestrow.Kestrow");

inline QByteArray runTool(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start(program, args);
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                               << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

inline void writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions perms = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
    f.close();
    if (perms)
        f.setPermissions(perms);
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An Ed25519 key made by OpenSSL's own tool for this test run only.
struct ThrowawayKey {
    QString pem;
    QByteArray publicRaw;

    static ThrowawayKey make(const QString &folder, const QString &name)
    {
        ThrowawayKey key;
        key.pem = folder + "/" + name + ".pem";
        runTool("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key.pem});
        const QByteArray der = runTool("openssl", {"pkey", "-in", key.pem, "-pubout", "-outform", "DER"});
        key.publicRaw = der.right(32);
        return key;
    }

    QByteArray sign(const QByteArray &message, const QString &folder) const
    {
        const QString in = folder + "/to-sign.txt";
        writeFile(in, message);
        return runTool("openssl", {"pkeyutl", "-sign", "-inkey", pem, "-rawin", "-in", in});
    }
};

// The line a release signs: app id, build, byte count and SHA-256 (hex).
inline QByteArray manifestFor(const QString &build, const QByteArray &archive, const QString &appId = kTestAppId)
{
    return "kestrow-update-v1 " + appId.toUtf8() + " " + build.toUtf8() + " " + QByteArray::number(archive.size()) + " "
           + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() + "\n";
}

inline QByteArray infoJson(const QString &build, const QString &distribution = "developer-id",
                           const QString &appId = kTestAppId)
{
    QJsonObject o{{"CFBundleIdentifier", appId},
                  {"CFBundleVersion", build},
                  {"CFBundleShortVersionString", "1." + build},
                  {"KestrowDistribution", distribution}};
    return QJsonDocument(o).toJson();
}

// The stand-in program: writes "build N" to the report file when started.
inline QByteArray reporterScript(const QString &build, const QString &reportPath)
{
    return "#!/bin/sh\necho 'build " + build.toUtf8() + "' > '" + reportPath.toUtf8() + "'\n";
}

// Entries of a complete installation named `top`, for make_archive.py.
inline QJsonArray installationEntries(const QString &top, const QString &build, const QString &reportPath)
{
    return QJsonArray{
        QJsonObject{{"name", top}, {"type", "dir"}},
        QJsonObject{{"name", top + "/Info.json"}, {"data", QString::fromUtf8(infoJson(build))}},
        QJsonObject{{"name", top + "/bin"}, {"type", "dir"}},
        QJsonObject{{"name", top + "/bin/kestrow"}, {"data", QString::fromUtf8(reporterScript(build, reportPath))}, {"mode", 0755}},
        QJsonObject{{"name", top + "/lib"}, {"type", "dir"}},
        QJsonObject{{"name", top + "/lib/libkestrow-test.so.1"}, {"data", "not really a library"}},
        QJsonObject{{"name", top + "/lib/libkestrow-test.so"}, {"type", "symlink"}, {"target", "libkestrow-test.so.1"}},
        QJsonObject{{"name", top + "/libexec/kestrow/quorl"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}},
    };
}

inline QByteArray makeArchive(const QString &path, const QJsonArray &entries)
{
    runTool("python3", {QStringLiteral(KESTROW_UPDATE_TEST_DIR) + "/make_archive.py", path,
                        QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))});
    return readFile(path);
}

// A Python HTTPS server over `root` with a certificate for 127.0.0.1.
class FeedServer {
public:
    explicit FeedServer(const QString &folder) : m_folder(folder), m_root(folder + "/www")
    {
        QDir().mkpath(m_root);
        const QString key = folder + "/tls-key.pem";
        m_certPath = folder + "/tls-cert.pem";
        runTool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", key, "-out", m_certPath, "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"});
        m_log = folder + "/requests.log";
        m_process.setProgram("python3");
        m_process.setArguments({QStringLiteral(KESTROW_UPDATE_TEST_DIR) + "/feed_server.py", m_root, m_certPath, key, m_log});
        m_process.start();
        EXPECT_TRUE(waitUntil([&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; }));
        m_port = m_process.readLine().trimmed().toInt();
        EXPECT_GT(m_port, 0) << m_process.readAllStandardError().toStdString();
    }
    ~FeedServer()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    QString root() const { return m_root; }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1/").arg(m_port); }
    QList<QSslCertificate> ca() const { return QSslCertificate::fromPath(m_certPath); }
    // "<path>\t<user agent>" per request, in order.
    QStringList requests() const
    {
        return QString::fromUtf8(readFile(m_log)).split('\n', Qt::SkipEmptyParts);
    }
    void put(const QString &relative, const QByteArray &bytes) { writeFile(m_root + "/" + relative, bytes); }
    void remove(const QString &relative) { QFile::remove(m_root + "/" + relative); }

private:
    QString m_folder;
    QString m_root;
    QString m_certPath;
    QString m_log;
    QProcess m_process;
    int m_port = 0;
};

} // namespace kestrow::test
