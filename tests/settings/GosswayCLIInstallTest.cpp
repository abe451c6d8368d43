// Installing the `gossway` command for this user: a link in ~/.local/bin to
// the shipped tool, what the row reads back, and removal of only our link.
#include "settings/GosswayCLIInstall.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace kestrow;

namespace {

class CLIInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        tool = dir.path() + "/app dir/it's \"here\"/gossway";
        QDir().mkpath(QFileInfo(tool).absolutePath());
        QFile f(tool);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho tool\n");
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(tool).constData(), 0755), 0);
        link = dir.path() + "/home/.local/bin/gossway";
    }

    GosswayCLIInstall make(const QString &pathEnv = QStringLiteral("/usr/bin"))
    {
        return GosswayCLIInstall({tool, link, pathEnv});
    }

    static bool isLink(const QString &path) { return QFileInfo(path).isSymLink(); }

    QTemporaryDir dir;
    QString tool;
    QString link;
};

} // namespace

TEST_F(CLIInstall, InstallsALinkToTheToolAndMakesItsFolderPrivate)
{
    auto cli = make();
    EXPECT_FALSE(cli.linkExists());
    ASSERT_TRUE(cli.install()) << cli.install().error().message.toStdString();
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(cli.linkDestination(), tool);
    EXPECT_TRUE(cli.isOurLink());
    EXPECT_TRUE(cli.linkExists());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(cli.linkFolder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The link runs the tool, whatever characters its path holds.
    QProcess p;
    p.start(link, {});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.readAllStandardOutput(), QByteArray("tool\n"));
    // Nothing is left beside it.
    EXPECT_EQ(QDir(cli.linkFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"gossway"});
}

TEST_F(CLIInstall, ReinstallingReplacesWhatStandsThere)
{
    QDir().mkpath(QFileInfo(link).absolutePath());
    const QString other = dir.path() + "/other-gossway";
    QFile(tool).copy(other);
    struct Case {
        const char *what;
        std::function<void()> prepare;
        bool existsBefore;
    } cases[] = {
        {"a link to another copy", [&] { QFile::link(other, link); }, true},
        {"a dangling link", [&] { QFile::link(dir.path() + "/gone", link); }, false},
        {"a regular file", [&] { QFile f(link); f.open(QIODevice::WriteOnly); f.write("x"); }, true},
    };
    for (const Case &c : cases) {
        QFile::remove(link);
        c.prepare();
        auto cli = make();
        EXPECT_EQ(cli.linkExists(), c.existsBefore) << c.what;
        EXPECT_FALSE(cli.isOurLink()) << c.what;
        ASSERT_TRUE(cli.install()) << c.what;
        EXPECT_EQ(cli.linkDestination(), tool) << c.what;
        EXPECT_TRUE(cli.isOurLink()) << c.what;
    }
}

TEST_F(CLIInstall, RemovingTakesAwayOnlyOurLink)
{
    QDir().mkpath(QFileInfo(link).absolutePath());
    const QString other = dir.path() + "/other-gossway";
    QFile(tool).copy(other);

    QFile::link(other, link);
    auto cli = make();
    EXPECT_FALSE(cli.remove());
    EXPECT_EQ(cli.linkDestination(), other);

    QFile::remove(link);
    {
        QFile f(link);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("mine");
    }
    EXPECT_FALSE(cli.remove());
    EXPECT_TRUE(QFileInfo(link).isFile());

    QFile::remove(link);
    ASSERT_TRUE(cli.install());
    EXPECT_TRUE(cli.remove());
    EXPECT_FALSE(QFileInfo(link).exists() || QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(tool).isExecutable()) << "the tool itself stays";
    EXPECT_TRUE(cli.remove()) << "nothing there is nothing to remove";
}

TEST_F(CLIInstall, ABuildWithoutTheToolOffersNoInstall)
{
    GosswayCLIInstall cli({dir.path() + "/missing/gossway", link, QString()});
    EXPECT_FALSE(cli.toolPath());
    auto done = cli.install();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.startsWith("The command-line tool isn't included in this build."));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
}

TEST_F(CLIInstall, TellsWhetherTheLinkFolderIsOnPath)
{
    const QString folder = QFileInfo(link).absolutePath();
    EXPECT_FALSE(make("/usr/bin:/bin").linkFolderOnPath());
    EXPECT_TRUE(make("/usr/bin:" + folder + "/").linkFolderOnPath());
    EXPECT_TRUE(make(folder).linkFolderOnPath());
    EXPECT_FALSE(make(QString()).linkFolderOnPath());
}

TEST_F(CLIInstall, TheManualCommandQuotesEachPathAsOneWord)
{
    const QString command = make().manualInstallCommand();
    // The shell reads the command back into exactly the paths it names.
    QProcess sh;
    sh.start("/bin/sh", {"-c", "set -- " + command.section(" && ", 1).mid(QStringLiteral("ln -sf ").size())
                                   + "; printf '%s\\n' \"$@\""});
    ASSERT_TRUE(sh.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), tool + "\n" + link + "\n");
    EXPECT_TRUE(command.startsWith("mkdir -p '"));
}
