// Attachments copied over SFTP into the user's private uploads folder on the
// real test host.
#include "ssh/FileUploads.h"
#include "ssh/SSHManager.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QFile>
#include <gtest/gtest.h>

#include <unistd.h>

namespace kestrow {
namespace {

using test::runTask;
using test::TestHost;

class SftpUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        auto connected = kestrow::test::connectByPassword(*host, dir.filePath("keys.json"));
        ASSERT_TRUE(connected) << connected.error().message.toStdString();
        client = *connected;
        // A base folder of this test's own, so parallel tests never share
        // (or plant links in) one uploads folder.
        base = run("mktemp -d").trimmed();
        ASSERT_FALSE(base.isEmpty());
        folder = uploadFolderPath(base, run("id -u").trimmed().toUInt());
    }

    void TearDown() override
    {
        if (client && !base.isEmpty())
            run("rm -rf '" + base + "'");
    }

    QString run(const QString &command)
    {
        auto out = runTask(client->execCollect(command.toUtf8()));
        EXPECT_TRUE(out && out->exitStatus == 0) << command.toStdString();
        return out ? QString::fromUtf8(out->stdoutBytes) : QString();
    }

    Result<QString> upload(const QByteArray &bytes, const QString &name)
    {
        return runTask(uploadData(HostLink(client), bytes, name, base));
    }

    QTemporaryDir dir;
    std::unique_ptr<TestHost> host;
    std::shared_ptr<ssh::SshClient> client;
    QString base, folder;
};

TEST_F(SftpUploadTest, AnAttachmentArrivesByteExactAsANewPrivateFileInThePrivateFolder)
{
    QByteArray pdf = "%PDF-1.7\n";
    for (int i = 0; i < 256; ++i)
        pdf.append(char(i));
    auto path = upload(pdf, "report 2.pdf");
    ASSERT_TRUE(path) << path.error().message.toStdString();
    EXPECT_TRUE(path->startsWith(folder + "/"));
    EXPECT_TRUE(path->endsWith("-report_2.pdf"));
    EXPECT_EQ(run("base64 -w0 '" + *path + "'").toUtf8(), pdf.toBase64());
    EXPECT_EQ(run("stat -c '%a %U' '" + folder + "' '" + *path + "'"),
              QStringLiteral("700 %1\n600 %1\n").arg(host->user()));
}

TEST_F(SftpUploadTest, ALargeFileGoesInPiecesAndArrivesWhole)
{
    // Far beyond one SFTP message, so it only arrives whole when written in pieces.
    QByteArray big(20 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(big.data()), big.size() / 4);
    auto path = upload(big, "big.bin");
    ASSERT_TRUE(path) << path.error().message.toStdString();
    const QByteArray sum = QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(run("sha256sum '" + *path + "'").section(' ', 0, 0).toUtf8(), sum);
}

TEST_F(SftpUploadTest, TheSameNameTwiceKeepsBothCopiesAndAnExistingFolderIsNoFailure)
{
    auto first = upload("first", "a.txt");
    auto second = upload("second", "a.txt");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(run("cat '" + *first + "'"), "first");
    EXPECT_EQ(run("cat '" + *second + "'"), "second");
}

TEST_F(SftpUploadTest, ALinkPlantedAtTheFolderAnOpenFolderOrSomeoneElsesIsRefusedAndNothingIsWritten)
{
    const QString elsewhere = base + "/elsewhere";
    run("mkdir -m 700 '" + elsewhere + "' && ln -s '" + elsewhere + "' '" + folder + "'");
    auto linked = upload("secret", "a.txt");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, UploadErrors::NotPrivate);
    EXPECT_EQ(run("ls -A '" + elsewhere + "'"), "");

    run("rm '" + folder + "' && mkdir -m 777 '" + folder + "'");
    auto open = upload("secret", "a.txt");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().code, UploadErrors::NotPrivate);
    EXPECT_EQ(run("ls -A '" + folder + "'"), "");

    // The host is this machine: as root the test hands the folder to someone else.
    if (::geteuid() != 0)
        return;
    run("chmod 700 '" + folder + "'");
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    auto foreign = upload("secret", "a.txt");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, UploadErrors::NotPrivate);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 0, 0), 0);
    ::rmdir(QFile::encodeName(folder).constData());
}

TEST_F(SftpUploadTest, AFailureOnTheHostKeepsItsOwnDescription)
{
    // A base the user cannot write: no folder is made, and the lookup of the
    // missing folder fails with the server's own words.
    auto r = runTask(uploadData(HostLink(client), "x", "a.txt", "/proc/nonexistent"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, int(ssh::SshErrorKind::Sftp));
    EXPECT_FALSE(r.error().message.isEmpty());
}

} // namespace
} // namespace kestrow
