#include "update/UpdateChecker.h"
#include "update/UpdateInstaller.h"
#include "UpdateTestEnv.h"

#include <QDirIterator>
#include <cerrno>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// One installation of build 100 under <tmp>/opt/Kestrow, a feed server, a
// release key, and a stand-in for "this process" that the relaunch waits for.
class UpdateInstall : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_dir = m_tmp.path();
        m_server = std::make_unique<FeedServer>(m_dir);
        m_key = ThrowawayKey::make(m_dir, "release");
        m_app = m_dir + "/opt/Kestrow";
        m_report = m_dir + "/report.txt";
        writeFile(m_app + "/Info.json", infoJson("100"));
        writeFile(m_app + "/bin/kestrow", reporterScript("100", m_report),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(m_app + "/libexec/kestrow/quorl", "#!/bin/sh\n");
        m_before = snapshot(m_app);

        // Reads its standard input, so it ends with this test however the test ends.
        m_standIn.start("cat", {});
        ASSERT_TRUE(m_standIn.waitForStarted());
    }
    void TearDown() override
    {
        m_standIn.kill();
        m_standIn.waitForFinished();
    }

    UpdateInstallEnvironment environment()
    {
        UpdateInstallEnvironment env;
        env.appPath = m_app;
        env.runningBuild = "100";
        env.appId = kTestAppId;
        env.publicKey = m_key.publicRaw;
        env.extraCaCertificates = m_server->ca();
        env.waitForPid = m_standIn.processId();
        env.terminate = [this] {
            ++m_terminated;
            m_standIn.kill(); // "this process" ends; the relaunch may go on
        };
        return env;
    }

    // Publishes build 101 on the beta track of a developer-id build: the
    // archive, its signature (unless told otherwise) and the feed, which
    // names the archive's size unless given another or `kNoSize`.
    static constexpr qint64 kNoSize = -2;
    UpdateFeed publish(const QByteArray &archive, std::optional<QByteArray> signature, qint64 bytes = -1)
    {
        const QString folder = "Kestrow/beta/";
        m_server->put(folder + "kestrow-101.tar.gz", archive);
        if (signature)
            m_server->put(folder + "kestrow-101.tar.gz.sig", *signature);
        else
            m_server->remove(folder + "kestrow-101.tar.gz.sig");
        QJsonObject feed{{"version", "1.101"},
                         {"build", "101"},
                         {"bytes", bytes < 0 ? archive.size() : bytes},
                         {"url", m_server->base() + folder + "kestrow-101.tar.gz"}};
        if (bytes == kNoSize)
            feed.remove("bytes");
        m_server->put(folder + "mac.json", QJsonDocument(feed).toJson());
        auto decoded = decodeFeed(QJsonDocument(feed).toJson(), m_server->base() + folder);
        EXPECT_TRUE(decoded.has_value());
        return decoded.value_or(UpdateFeed{});
    }

    QByteArray goodArchive(const QString &top = "Kestrow")
    {
        return makeArchive(m_dir + "/good.tar.gz", installationEntries(top, "101", m_report));
    }

    // Every path below the folder with its kind and content.
    static QStringList snapshot(const QString &root)
    {
        QStringList out;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            out << path.mid(root.size()) + (info.isSymLink() ? " -> " + info.symLinkTarget()
                                                             : info.isDir() ? "/" : " " + QString::fromUtf8(readFile(path).toHex()));
        }
        out.sort();
        return out;
    }

    // Runs the installed program the way a user would and reads its report.
    QString runInstalled()
    {
        QFile::remove(m_report);
        QProcess p;
        p.start(m_app + "/bin/kestrow", {});
        p.waitForFinished(30000);
        return QString::fromUtf8(readFile(m_report)).trimmed();
    }

    Result<> installNow(const UpdateFeed &feed, UpdateInstallEnvironment env)
    {
        return runTask(UpdateInstaller::install(feed, std::move(env), {}, {}));
    }

    QStringList stagingLeft() const
    {
        return QDir(m_dir + "/opt").entryList({".Kestrow-update-*"}, QDir::AllEntries | QDir::Hidden);
    }

    QTemporaryDir m_tmp;
    QString m_dir, m_app, m_report;
    std::unique_ptr<FeedServer> m_server;
    ThrowawayKey m_key;
    QStringList m_before;
    QProcess m_standIn;
    int m_terminated = 0;
};

TEST_F(UpdateInstall, aNewerBuildOnTheChosenTrackIsFoundDownloadedVerifiedSwappedAndRelaunched)
{
    const QByteArray archive = goodArchive();
    const UpdateFeed feed = publish(archive, m_key.sign(manifestFor("101", archive), m_dir));

    UpdateChecker::Services services;
    services.channel = AppDistribution::developerID;
    services.installedBuild = "100";
    services.store = TrackStore{UserDefaults::inMemory()};
    services.store.defaults->setValue(TrackKeys::track, "beta");
    services.hosts = {m_server->base(), m_server->base() + "elsewhere/"};
    services.extraCaCertificates = m_server->ca();
    const UpdateInstallEnvironment env = environment();
    services.installer = [env](UpdateFeed f, UpdateProgress p, std::function<void()> i) {
        return UpdateInstaller::install(std::move(f), env, std::move(p), std::move(i));
    };
    UpdateChecker checker(services);
    QList<UpdateState> states;
    QObject::connect(&checker, &UpdateChecker::changed, [&] { states.append(checker.state()); });
    checker.start();

    ASSERT_TRUE(waitUntil([&] { return readFile(m_report).trimmed() == "build 101"; }))
        << "state " << int(checker.state().kind) << " " << checker.state().text.toStdString();

    EXPECT_EQ(m_terminated, 1);
    const auto downloading = std::find_if(states.begin(), states.end(), [&](const UpdateState &s) {
        return s.kind == UpdateState::Kind::downloading && s.received == archive.size() && s.total == archive.size();
    });
    EXPECT_NE(downloading, states.end()) << "the final progress report carries the whole archive";
    EXPECT_TRUE(std::any_of(states.begin(), states.end(),
                            [](const UpdateState &s) { return s.kind == UpdateState::Kind::installing; }));
    EXPECT_EQ(readFile(m_app + "/Info.json"), infoJson("101"));
    EXPECT_EQ(readFile(m_dir + "/opt/Kestrow.previous-100/Info.json"), infoJson("100")) << "the old copy waits for the next start";
    EXPECT_TRUE(stagingLeft().isEmpty());
    const QStringList requests = m_server->requests();
    ASSERT_GE(requests.size(), 3);
    EXPECT_TRUE(requests[0].startsWith("/Kestrow/beta/mac.json\tKestrow/"));
    EXPECT_TRUE(requests[0].endsWith("(100; developer-id; beta)")) << requests[0].toStdString();

    // The next start removes the aside copy and what an install killed
    // mid-way left, and only those.
    QDir().mkpath(m_dir + "/opt/.Kestrow-update-999/expanded");
    writeFile(m_dir + "/opt/.Kestrow-update-999/update.tar.gz", QByteArray(4096, 'x'));
    QDir().mkpath(m_dir + "/opt/.Other-update-999");
    QDir().mkpath(m_dir + "/opt/Kestrow-update-999");
    UpdateInstaller::removeLeftovers(m_app);
    EXPECT_FALSE(QFileInfo::exists(m_dir + "/opt/Kestrow.previous-100"));
    EXPECT_FALSE(QFileInfo::exists(m_dir + "/opt/.Kestrow-update-999"));
    EXPECT_TRUE(QFileInfo::exists(m_dir + "/opt/.Other-update-999"));
    EXPECT_TRUE(QFileInfo::exists(m_dir + "/opt/Kestrow-update-999"));
    EXPECT_EQ(runInstalled(), "build 101");
}

struct Refusal {
    const char *name;
    UpdateInstallErrorKind kind;
    const char *inMessage;
};

TEST_F(UpdateInstall, anUntrustedDownloadIsRefusedAndTheInstalledCopyStaysUnchanged)
{
    const QString outside = m_dir + "/outside";
    const auto withExtra = [&](QJsonObject extra) {
        QJsonArray entries = installationEntries("Kestrow", "101", m_report);
        entries.append(extra);
        return entries;
    };
    const QByteArray good = goodArchive();
    const ThrowawayKey other = ThrowawayKey::make(m_dir, "other");

    struct Case {
        Refusal expect;
        std::function<UpdateFeed()> publishIt;
    };
    const std::vector<Case> cases = {
        {{"tampered archive", UpdateInstallErrorKind::signature, "does not match"},
         [&] {
             QByteArray tampered = good;
             tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 0x01);
             return publish(tampered, m_key.sign(manifestFor("101", good), m_dir));
         }},
        {{"signature by another key", UpdateInstallErrorKind::signature, "does not match"},
         [&] { return publish(good, other.sign(manifestFor("101", good), m_dir)); }},
        {{"signature for another build", UpdateInstallErrorKind::signature, "does not match"},
         [&] { return publish(good, m_key.sign(manifestFor("102", good), m_dir)); }},
        {{"missing signature", UpdateInstallErrorKind::signature, "no signature"},
         [&] { return publish(good, std::nullopt); }},
        {{"path with ..", UpdateInstallErrorKind::extractFailed, "\"..\""},
         [&] {
             const QByteArray a = makeArchive(m_dir + "/a.tar.gz",
                                              withExtra({{"name", "Kestrow/../../../outside/dotdot"}, {"data", "x"}}));
             return publish(a, m_key.sign(manifestFor("101", a), m_dir));
         }},
        {{"absolute path", UpdateInstallErrorKind::extractFailed, "absolute"},
         [&] {
             const QByteArray a = makeArchive(m_dir + "/a.tar.gz", withExtra({{"name", outside + "/absolute"}, {"data", "x"}}));
             return publish(a, m_key.sign(manifestFor("101", a), m_dir));
         }},
        {{"outward link", UpdateInstallErrorKind::extractFailed, "points outside"},
         [&] {
             const QByteArray a = makeArchive(m_dir + "/a.tar.gz",
                                              withExtra({{"name", "Kestrow/lib/escape"}, {"type", "symlink"}, {"target", "../../../outside"}}));
             return publish(a, m_key.sign(manifestFor("101", a), m_dir));
         }},
        {{"absolute link", UpdateInstallErrorKind::extractFailed, "absolute"},
         [&] {
             const QByteArray a = makeArchive(m_dir + "/a.tar.gz",
                                              withExtra({{"name", "Kestrow/lib/etc"}, {"type", "symlink"}, {"target", "/etc"}}));
             return publish(a, m_key.sign(manifestFor("101", a), m_dir));
         }},
        {{"set-id file", UpdateInstallErrorKind::extractFailed, "set-id"},
         [&] {
             const QByteArray a = makeArchive(m_dir + "/a.tar.gz",
                                              withExtra({{"name", "Kestrow/bin/helper"}, {"data", "x"}, {"mode", 04755}}));
             return publish(a, m_key.sign(manifestFor("101", a), m_dir));
         }},
        {{"wrong build inside", UpdateInstallErrorKind::bundleMismatch, "build 102, expected 101"},
         [&] {
             const QByteArray a = makeArchive(m_dir + "/a.tar.gz", installationEntries("Kestrow", "102", m_report));
             return publish(a, m_key.sign(manifestFor("101", a), m_dir));
         }},
        {{"short download", UpdateInstallErrorKind::sizeMismatch, "bytes the update server announced"},
         [&] { return publish(good, m_key.sign(manifestFor("101", good), m_dir), good.size() + 1); }},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect.name);
        const UpdateFeed feed = c.publishIt();
        const Result<> result = installNow(feed, environment());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, int(c.expect.kind)) << result.error().message.toStdString();
        EXPECT_TRUE(result.error().message.contains(QString::fromUtf8(c.expect.inMessage)))
            << result.error().message.toStdString();
        // A whole sentence that says the installed copy is as it was.
        EXPECT_TRUE(result.error().message.at(0).isUpper()) << result.error().message.toStdString();
        EXPECT_TRUE(result.error().message.endsWith(". Nothing was changed.")) << result.error().message.toStdString();
        EXPECT_EQ(snapshot(m_app), m_before);
        EXPECT_TRUE(stagingLeft().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(outside)) << "nothing was written outside the staging folder";
        EXPECT_FALSE(QFileInfo::exists(m_dir + "/opt/Kestrow.previous-100"));
        EXPECT_EQ(m_terminated, 0);
    }
    EXPECT_EQ(runInstalled(), "build 100");
}

// Neither a feed that names no size nor an archive that unpacks to far more
// than it weighs can fill the disk: each stops at its bound, and nothing is
// left behind.
TEST_F(UpdateInstall, aDownloadAndItsUnpackedFilesStopAtTheirBounds)
{
    const qint64 bound = 16 * 1024; // small: the archive tool takes its entries on the command line
    struct Case {
        const char *name;
        std::function<UpdateFeed()> publishIt;
        UpdateInstallErrorKind kind;
        const char *inMessage;
    };
    const std::vector<Case> cases = {
        {"a feed without a size, a download past the bound",
         [&] { return publish(QByteArray(4 * bound, 'x'), std::nullopt, kNoSize); },
         UpdateInstallErrorKind::sizeMismatch, "gives no size"},
        {"a small signed archive of large files",
         [&] {
             QJsonArray entries = installationEntries("Kestrow", "101", m_report);
             entries.append(QJsonObject{{"name", "Kestrow/lib/padding"}, {"data", QString(6 * bound, 'z')}});
             const QByteArray a = makeArchive(m_dir + "/a.tar.gz", entries);
             EXPECT_LT(a.size(), bound);
             return publish(a, m_key.sign(manifestFor("101", a), m_dir), kNoSize);
         },
         UpdateInstallErrorKind::extractFailed, "unpacked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateInstallEnvironment env = environment();
        env.unsizedDownloadLimit = bound;
        env.unpackedLimit = bound;
        const Result<> result = installNow(c.publishIt(), env);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, int(c.kind)) << result.error().message.toStdString();
        EXPECT_TRUE(result.error().message.contains(c.inMessage)) << result.error().message.toStdString();
        EXPECT_TRUE(result.error().message.endsWith(". Nothing was changed.")) << result.error().message.toStdString();
        EXPECT_EQ(snapshot(m_app), m_before);
        EXPECT_TRUE(stagingLeft().isEmpty());
        EXPECT_EQ(m_terminated, 0);
    }
}

TEST_F(UpdateInstall, anEndlessErrorPageIsCutOffAtItsStatus)
{
    const QByteArray archive = makeArchive(m_dir + "/a.tar.gz", installationEntries("Kestrow", "101", m_report));
    for (const char *status : {"404", "500"}) {
        SCOPED_TRACE(status);
        const UpdateFeed feed = publish(archive, m_key.sign(manifestFor("101", archive), m_dir), kNoSize);
        m_server->put("Kestrow/beta/kestrow-101.tar.gz.endless", status);
        const Result<> result = installNow(feed, environment());
        m_server->remove("Kestrow/beta/kestrow-101.tar.gz.endless");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.contains(QStringLiteral("answered HTTP %1").arg(status)))
            << result.error().message.toStdString();
        EXPECT_EQ(snapshot(m_app), m_before);
        EXPECT_TRUE(stagingLeft().isEmpty());
    }
}

TEST_F(UpdateInstall, twoInstallsAtOnceRunOne)
{
    const QByteArray archive = goodArchive();
    const UpdateFeed feed = publish(archive, m_key.sign(manifestFor("101", archive), m_dir));
    std::optional<Result<>> first, second;
    auto run = [&](std::optional<Result<>> &out) -> QCoro::Task<> {
        auto task = UpdateInstaller::install(feed, environment(), {}, {});
        out = co_await std::move(task);
    };
    auto a = run(first);
    auto b = run(second);
    ASSERT_TRUE(waitUntil([&] { return first && second; }));
    EXPECT_TRUE(first->has_value()) << first->error().message.toStdString();
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().code, int(UpdateInstallErrorKind::alreadyRunning));
    EXPECT_EQ(m_server->requests().filter("kestrow-101.tar.gz\t").size(), 1);
    EXPECT_EQ(m_terminated, 1);
    EXPECT_FALSE(UpdateInstaller::isRunning());
}

TEST_F(UpdateInstall, aTrackSwitchStopsADownloadButNeverWhatFollowsIt)
{
    const QByteArray archive = goodArchive();
    const UpdateFeed feed = publish(archive, m_key.sign(manifestFor("101", archive), m_dir));

    std::optional<Result<>> stopped;
    auto run = [&](std::optional<Result<>> &out, std::function<void()> onInstalling) -> QCoro::Task<> {
        auto task = UpdateInstaller::install(feed, environment(), {}, std::move(onInstalling));
        out = co_await std::move(task);
    };
    auto first = run(stopped, {});
    EXPECT_TRUE(UpdateInstaller::cancelDownload()) << "the download is under way";
    ASSERT_TRUE(waitUntil([&] { return stopped.has_value(); }));
    ASSERT_FALSE(stopped->has_value());
    EXPECT_EQ(stopped->error().code, int(UpdateInstallErrorKind::cancelled));
    EXPECT_EQ(snapshot(m_app), m_before);
    EXPECT_TRUE(stagingLeft().isEmpty());

    std::optional<Result<>> finished;
    std::optional<bool> cancelledAfterDownload;
    auto second = run(finished, [&] { cancelledAfterDownload = UpdateInstaller::cancelDownload(); });
    ASSERT_TRUE(waitUntil([&] { return finished.has_value(); }));
    EXPECT_EQ(cancelledAfterDownload, false);
    EXPECT_TRUE(finished->has_value()) << finished->error().message.toStdString();
    EXPECT_EQ(readFile(m_app + "/Info.json"), infoJson("101"));
}

TEST_F(UpdateInstall, aFailedSwapLeavesTheOldInstallationInPlaceAndRunnable)
{
    const QByteArray archive = goodArchive("Kestrow-101");
    const UpdateFeed feed = publish(archive, m_key.sign(manifestFor("101", archive), m_dir));
    UpdateInstallEnvironment env = environment();
    env.exchange = [](const QString &, const QString &) { return EIO; };
    const Result<> result = installNow(feed, env);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "The installed copy could not be replaced: swap: " + QString::fromLocal8Bit(strerror(EIO)) + ". Nothing was changed.");
    EXPECT_EQ(snapshot(m_app), m_before);
    EXPECT_TRUE(stagingLeft().isEmpty());
    EXPECT_EQ(m_terminated, 0);
    EXPECT_EQ(runInstalled(), "build 100");
}

TEST_F(UpdateInstall, anArchiveWithTwoInstallationsHoldsNoUsableOne)
{
    QJsonArray entries = installationEntries("A", "101", m_report);
    for (const auto &e : installationEntries("B", "101", m_report))
        entries.append(e);
    const QByteArray archive = makeArchive(m_dir + "/two.tar.gz", entries);
    const UpdateFeed feed = publish(archive, m_key.sign(manifestFor("101", archive), m_dir));
    const Result<> result = installNow(feed, environment());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, int(UpdateInstallErrorKind::noAppInArchive));
    EXPECT_EQ(snapshot(m_app), m_before);
}

TEST_F(UpdateInstall, onlyAUserOwnedSelfContainedInstallationUpdatesItself)
{
    EXPECT_EQ(UpdateInstaller::notReplaceableReason(m_app), std::nullopt);
    EXPECT_EQ(UpdateInstaller::notReplaceableReason("/usr"),
              "it was installed by the system's package manager, which updates it");
    const QString bare = m_dir + "/opt/Bare";
    writeFile(bare + "/bin/kestrow", "#!/bin/sh\n");
    EXPECT_EQ(UpdateInstaller::notReplaceableReason(bare), "it isn't a self-contained installation");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(QFile::encodeName(bare).constData(), 65534, 65534), 0);
        EXPECT_EQ(UpdateInstaller::notReplaceableReason(bare),
                  "it was installed by the system's package manager, which updates it");
    }

    UpdateFeed feed = publish(goodArchive(), QByteArray("x"));
    UpdateInstallEnvironment env = environment();
    env.appPath = "/usr";
    const Result<> result = installNow(feed, env);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "This copy of Kestrow can't update itself: it was installed by the system's package manager, which "
              "updates it. Download the new build and install it under ~/.local/opt; nothing was changed.");
    feed.url.reset();
    EXPECT_EQ(installNow(feed, environment()).error().message,
              "The update server gave no download address for this build. Nothing was changed.");
    EXPECT_TRUE(m_server->requests().filter(".tar.gz").isEmpty());
}

TEST_F(UpdateInstall, aPathWithShellCharactersIsRelaunchedAsItIs)
{
    const QString odd = m_dir + "/o d\"d $(touch pwned) `x` \\ '";
    writeFile(odd + "/App/Info.json", infoJson("100"));
    const QString report = m_dir + "/odd-report.txt";
    writeFile(odd + "/App/bin/kestrow", reporterScript("100", report), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const ReplacePlan plan = ReplacePlan::make(odd + "/App", "100", "101");
    QProcess waitFor;
    waitFor.start("cat", {});
    ASSERT_TRUE(waitFor.waitForStarted());
    ASSERT_TRUE(UpdateInstaller::relaunch(plan, waitFor.processId()));
    waitFor.kill();
    waitFor.waitForFinished();
    ASSERT_TRUE(waitUntil([&] { return readFile(report).trimmed() == "build 100"; }));
    EXPECT_FALSE(QFileInfo::exists(QDir::currentPath() + "/pwned"));
}

} // namespace
