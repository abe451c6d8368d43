// The quorl entry and the session modes against the real test host, this
// computer and the quorl stand-in.
#include "fixtures/quorl/QuorlStandIn.h"
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlSession.h"
#include "ssh/LocalShell.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::QuorlStandIn;
using test::runTask;
using test::TestHost;
using test::waitUntil;
using namespace std::chrono_literals;

QJsonArray sessionsNamed(std::initializer_list<const char *> names)
{
    QJsonArray out;
    for (const char *name : names) {
        QJsonObject s{{"name", name}};
        if (QLatin1String(name) == QLatin1String("default"))
            s.insert("default", true);
        out.append(s);
    }
    return out;
}

bool ranWith(const QuorlStandIn &standIn, const QStringList &words)
{
    for (const QStringList &argv : standIn.argvLog()) {
        for (qsizetype i = 0; i + words.size() <= argv.size(); ++i)
            if (argv.mid(i, words.size()) == words)
                return true;
    }
    return false;
}

bool readyOrBeyond(const QuorlSession *q)
{
    return q && q->phase().kind == QuorlSession::Phase::Kind::ready;
}

class SessionQuorlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
        services.defaults = defaults;
    }
    void startHost(bool withQuorl)
    {
        KESTROW_START_TESTHOST(host);
        if (!withQuorl)
            return;
        auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
        ASSERT_TRUE(installed) << installed.error().message.toStdString();
        remote = std::move(*installed);
        remote->seedOneWorkspace();
    }
    SSHConnectionInfo direct() const
    {
        SSHConnectionInfo info;
        info.host = host->host();
        info.port = host->port();
        info.username = host->user();
        info.authMethod = SSHConnectionInfo::AuthMethod::password(host->password());
        return info;
    }
    static SSHConnectionInfo thisMac(std::optional<QString> quorlPath = std::nullopt)
    {
        SSHConnectionInfo info;
        info.host = "This Mac";
        info.transport = SSHConnectionInfo::Transport::local();
        info.quorlPath = std::move(quorlPath);
        return info;
    }
    void seedSessions(QuorlStandIn &standIn, QJsonArray sessions)
    {
        QJsonObject state = standIn.state();
        state.insert("sessions", sessions);
        standIn.setState(state);
    }

    QTemporaryDir dir;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    SSHSession::Services services;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> remote;
};

TEST_F(SessionQuorlTest, AHostWithQuorlEntersItsDefaultSessionUntilReady)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost(true);
    SSHSession s(services);
    const SSHConnectionInfo info = direct();
    runTask(s.connect(info));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    ASSERT_TRUE(s.quorl());
    EXPECT_FALSE(s.quorlEntry());
    EXPECT_EQ(s.mode(), SSHSession::Mode::quorl());
    EXPECT_EQ(s.quorl()->connectionLabel(), info.username + "@" + info.host);
    EXPECT_EQ(s.quorl()->hostKey(), info.username + "@" + info.host + ":" + QString::number(info.port));
    EXPECT_FALSE(s.quorl()->remoteDesktopAvailable());
    ASSERT_TRUE(waitUntil([&] { return readyOrBeyond(s.quorl()); }));

    // A disconnect closes the workspace session; a reconnect goes straight back.
    runTask(s.disconnect());
    EXPECT_FALSE(s.quorl());
    runTask(s.connect(info));
    ASSERT_TRUE(s.quorl());
    EXPECT_EQ(s.mode(), SSHSession::Mode::quorl());
}

TEST_F(SessionQuorlTest, NamedSessionsAreOfferedAndThePickOpensWithItsName)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost(true);
    seedSessions(*remote, sessionsNamed({"work", "default"}));
    SSHSession s(services);
    const SSHConnectionInfo info = direct();
    runTask(s.connect(info));
    ASSERT_TRUE(s.quorlEntry());
    ASSERT_EQ(s.quorlEntry()->kind, SSHSession::QuorlEntryState::Kind::choose);
    ASSERT_EQ(s.quorlEntry()->sessions.size(), 2);
    EXPECT_EQ(s.quorlEntry()->sessions[0].name, "default");
    EXPECT_EQ(s.quorlEntry()->sessions[1].name, "work");
    EXPECT_FALSE(s.quorl());
    EXPECT_EQ(s.mode(), SSHSession::Mode::undecided());

    // quorl starts only the default session's server by itself.
    const QString quorl = remote->binPath();
    ASSERT_TRUE(runTask(s.link()->run("nohup " + quorl + " --session work server >/dev/null 2>&1 </dev/null & echo")));
    ASSERT_TRUE(
        waitUntil([&] { return runTask(s.link()->run(quorl + " --session work workspace list")).has_value(); }));
    s.openQuorlSession(QStringLiteral("work"));
    ASSERT_TRUE(s.quorl());
    EXPECT_FALSE(s.quorlEntry());
    EXPECT_EQ(s.mode(), SSHSession::Mode::quorl(QStringLiteral("work")));
    EXPECT_EQ(s.quorl()->connectionLabel(), info.username + "@" + info.host + " · work");
    ASSERT_TRUE(waitUntil([&] { return readyOrBeyond(s.quorl()); }))
        << int(s.quorl()->phase().kind) << " " << s.quorl()->phase().errorText.toStdString();
    EXPECT_TRUE(ranWith(*remote, {"--session", "work"}));
}

TEST_F(SessionQuorlTest, AHostWithoutQuorlOffersThePlainShellWhichRunsOverAPty)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost(false);
    SSHSession s(services);
    runTask(s.connect(direct()));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    ASSERT_TRUE(s.quorlEntry());
    EXPECT_EQ(*s.quorlEntry(), SSHSession::QuorlEntryState::missing());
    EXPECT_FALSE(s.quorl());

    s.useShellInstead();
    EXPECT_EQ(s.mode(), SSHSession::Mode::plainTerminal());
    EXPECT_FALSE(s.quorlEntry());
    ASSERT_TRUE(waitUntil([&] { return s.outQueue() != nullptr; }));
    s.send("exit\n");
    ASSERT_TRUE(waitUntil([&] { return s.shellEnded(); }));
}

TEST_F(SessionQuorlTest, ThisMacWithoutQuorlOpensItsLoginShell)
{
    QTemporaryDir home;
    services.localHost = [&] {
        LocalHost h = LocalHost::current();
        h.environment.insert("HOME", home.path());
        h.environment.insert("PATH", "/usr/bin:/bin");
        h.environment.insert("SHELL", "/bin/sh");
        h.directory = home.path();
        return h;
    };
    SSHSession s(services);
    runTask(s.connect(thisMac()));
    ASSERT_TRUE(s.isConnected());
    EXPECT_FALSE(s.quorlEntry());
    EXPECT_EQ(s.mode(), SSHSession::Mode::plainTerminal());
    ASSERT_TRUE(s.localShell());
    EXPECT_TRUE(s.localShell()->isRunning());
    EXPECT_EQ(s.localShell()->size().cols, 80);
    EXPECT_EQ(s.localShell()->size().rows, 24);
    s.send("exit\n");
    ASSERT_TRUE(waitUntil([&] { return s.shellEnded(); }));
}

TEST_F(SessionQuorlTest, ALateSessionListAfterADisconnectOffersNoChoice)
{
    QuorlStandIn local;
    ASSERT_TRUE(local.isValid());
    local.seedOneWorkspace();
    seedSessions(local, sessionsNamed({"default", "work"}));
    local.setKnob("delay_ms", QJsonObject{{"session list", 1000}});
    services.localHost = [&] { return local.localHost(); };
    SSHSession s(services);
    bool finished = false;
    auto attempt = [&]() -> QCoro::Task<void> {
        co_await s.connect(thisMac());
        finished = true;
    };
    attempt();
    ASSERT_TRUE(waitUntil([&] { return ranWith(local, {"session", "list"}); }));
    runTask(s.disconnect());
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(s.quorlEntry());
    EXPECT_FALSE(s.quorl());
    EXPECT_EQ(s.mode(), SSHSession::Mode::undecided());
}

// This computer with an installed quorl older than the built-in one.
class ThisMacVersionTest : public SessionQuorlTest {
protected:
    void SetUp() override
    {
        SessionQuorlTest::SetUp();
        ASSERT_TRUE(installed.isValid());
        installed.seedOneWorkspace();
        QJsonObject state = installed.state();
        state.insert("version", "1.3.9");
        installed.setState(state);
        // The built-in copy keeps its own state beside it: the version probe
        // runs it with no HOME.
        ASSERT_TRUE(QuorlStandIn::installInto(builtIn.path()));
        ASSERT_TRUE(QDir(builtIn.path()).mkpath(".quorl-standin"));
        QFile f(builtIn.filePath(".quorl-standin/state.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"version", "1.4.0"},
                                          {"sessions", sessionsNamed({"default"})},
                                          {"knobs", QJsonObject{{"server_start_blocked", true}}}})
                    .toJson());
        f.close();
        services.localHost = [this] { return installed.localHost(); };
    }
    QString builtInPath() const { return builtIn.filePath("quorl"); }

    QuorlStandIn installed;
    QTemporaryDir builtIn;
};

TEST_F(ThisMacVersionTest, TheQuestionIsAskedOnceAndTheStoredPickIsReused)
{
    SSHSession first(services);
    runTask(first.connect(thisMac(builtInPath())));
    ASSERT_TRUE(first.isConnected());
    ASSERT_TRUE(first.quorlEntry());
    ASSERT_EQ(first.quorlEntry()->kind, SSHSession::QuorlEntryState::Kind::chooseQuorl);
    const QuorlVersionChoice::Question question = first.quorlEntry()->question;
    EXPECT_EQ(question.installedVersion, "1.3.9");
    EXPECT_EQ(question.bundledVersion, "1.4.0");
    EXPECT_EQ(QFileInfo(question.installedPath).canonicalFilePath(), QFileInfo(installed.binPath()).canonicalFilePath());
    EXPECT_FALSE(first.quorl());

    first.answerQuorlChoice(QuorlVersionChoice::Pick::bundled);
    EXPECT_FALSE(first.quorlEntry());
    ASSERT_TRUE(waitUntil([&] { return first.quorl() != nullptr; }));
    EXPECT_TRUE(first.quorlBinDirFirst());
    ASSERT_TRUE(first.quorl()->detection());
    EXPECT_EQ(first.quorl()->detection()->version, "1.4.0");
    EXPECT_EQ(first.quorl()->connectionLabel(), "This Computer");
    EXPECT_EQ(first.quorl()->hostKey(), "local");
    const auto stored = QuorlVersionChoice::Stored::load(*defaults);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pick, QuorlVersionChoice::Pick::bundled);
    runTask(first.disconnect());

    // The next connection with the same installed quorl goes straight to the built-in one.
    SSHSession second(services);
    bool asked = false;
    QObject::connect(&second, &SSHSession::changed, [&] {
        asked = asked || (second.quorlEntry() && second.quorlEntry()->kind == SSHSession::QuorlEntryState::Kind::chooseQuorl);
    });
    runTask(second.connect(thisMac(builtInPath())));
    EXPECT_FALSE(asked);
    ASSERT_TRUE(second.quorl());
    EXPECT_TRUE(second.quorlBinDirFirst());
    EXPECT_EQ(second.quorl()->detection()->version, "1.4.0");

    // Another installed version asks again.
    QJsonObject state = installed.state();
    state.insert("version", "1.3.10");
    installed.setState(state);
    SSHSession third(services);
    runTask(third.connect(thisMac(builtInPath())));
    ASSERT_TRUE(third.quorlEntry());
    EXPECT_EQ(third.quorlEntry()->kind, SSHSession::QuorlEntryState::Kind::chooseQuorl);
    EXPECT_EQ(third.quorlEntry()->question.installedVersion, "1.3.10");
}

TEST_F(ThisMacVersionTest, AnInstalledQuorlThatIsNotOlderIsUsedWithoutAsking)
{
    QJsonObject state = installed.state();
    state.insert("version", "1.4.0");
    installed.setState(state);
    SSHSession s(services);
    runTask(s.connect(thisMac(builtInPath())));
    ASSERT_TRUE(s.isConnected());
    EXPECT_FALSE(s.quorlEntry());
    ASSERT_TRUE(s.quorl());
    EXPECT_FALSE(s.quorlBinDirFirst());
    EXPECT_EQ(s.quorl()->detection()->version, "1.4.0");
    EXPECT_FALSE(QuorlVersionChoice::Stored::load(*defaults));
}

TEST_F(SessionQuorlTest, TheRemoteDesktopModelIsMadeOncePerConnectionAndKeepsItsCredentials)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost(false);
    // The refresh reads the records sync holds, through its process-wide look-up.
    setCloudMacLookup([](const QUuid &) {
        CloudMacRecord r;
        r.screenSharing = true;
        r.rustDeskPort = 21200;
        r.rustDeskPassword = "fresh";
        return std::optional<CloudMacRecord>(r);
    });
    const auto restore = qScopeGuard([] { setCloudMacLookup({}); });
    services.macRecord = nullptr;
    SSHSession s(services);
    EXPECT_EQ(s.remoteDesktopModel(), nullptr);
    SSHConnectionInfo info = direct();
    info.myMac = MyMacContext{};
    info.myMac->name = "Studio";
    info.myMac->serverId = QUuid::createUuid();
    info.myMac->screenSharing = true;
    info.myMac->rustDeskPort = 21118;
    info.myMac->rustDeskPassword = "secret";
    runTask(s.connect(info));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    RemoteDesktopModel *model = s.remoteDesktopModel();
    ASSERT_TRUE(model);
    EXPECT_EQ(s.remoteDesktopModel(), model);
    EXPECT_TRUE(model->setup().provisioned);
    EXPECT_EQ(model->setup().fixedPort, 21118);
    EXPECT_EQ(model->setup().hostLabel, "Studio");
    EXPECT_EQ(model->setup().credentials->keychainKey, "Kestrow.rustdesk." + info.host);
    EXPECT_EQ(model->setup().credentials->session, "secret");
    ASSERT_TRUE(model->setup().provisionedRefresh);
    EXPECT_EQ(model->setup().provisionedRefresh(), (ProvisionedScreen{21200, QStringLiteral("fresh")}));
    const auto credentials = s.remoteDesktopCredentials();

    runTask(s.disconnect());
    EXPECT_EQ(s.remoteDesktopModel(), nullptr);
    info.myMac->screenSharing = false;
    runTask(s.connect(info));
    RemoteDesktopModel *again = s.remoteDesktopModel();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->setup().provisioned);
    EXPECT_FALSE(again->setup().fixedPort);
    EXPECT_FALSE(again->setup().provisionedRefresh);
    EXPECT_EQ(again->setup().credentials, credentials);
}

} // namespace
} // namespace kestrow
