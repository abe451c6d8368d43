// A tab's content over real sessions: this computer and the real test host
// with the quorl stand-in. Each start screen's button takes the session on,
// and the plain shell's composer hooks reach the shell.
#include "fixtures/quorl/QuorlStandIn.h"
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlSession.h"
#include "ssh/SSHSession.h"
#include "ssh/LocalShell.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "support/AsyncTest.h"
#include "app/content/SessionContent.h"
#include "vt/TerminalView.h"
#include "testhost/TestHost.h"
#include "workspace/QuorlView.h"
#include "workspace/StartScreens.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Main = TerminalSessionContent::Main;

namespace {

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

bool screenShows(TerminalView *view, const QString &text)
{
    if (!view)
        return false;
    for (int row = 0; row < view->rows(); ++row) {
        if (view->core()->rowText(row).contains(text))
            return true;
    }
    return false;
}

SSHConnectionInfo thisComputer(std::optional<QString> quorlPath = std::nullopt)
{
    SSHConnectionInfo info;
    info.host = QStringLiteral("This Computer");
    info.transport = SSHConnectionInfo::Transport::local();
    info.quorlPath = std::move(quorlPath);
    return info;
}

class ContentOnHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath(QStringLiteral("keys.json")));
        services.defaults = defaults;
        services.localHost = [this] { return installed.localHost(); };
    }
    void TearDown() override
    {
        content.reset();
        if (session)
            runTask(session->disconnect());
        session.reset();
    }
    void show(SSHConnectionInfo info)
    {
        session = std::make_unique<SSHSession>(services);
        session->setOutboundDelay([this](std::chrono::milliseconds gap) -> QCoro::Task<bool> {
            gaps << gap;
            co_return true;
        });
        SessionContentActions actions;
        actions.onDisconnect = [this] { ++disconnects; };
        actions.defaults = defaults;
        content = std::make_unique<TerminalSessionContent>(session.get(), actions);
        content->setConnectionInfo(info);
        content->resize(900, 560);
        content->show();
        (void)session->connect(info);
    }
    void screenshot(const QString &name)
    {
        // Laid out first: a new screen's layout settles in posted events.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (const QString out = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR"); !out.isEmpty())
            content->grab().save(QDir(out).filePath(name));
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

    QTemporaryDir dir;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    SSHSession::Services services;
    QuorlStandIn installed;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> remote;
    std::unique_ptr<SSHSession> session;
    std::unique_ptr<TerminalSessionContent> content;
    QList<std::chrono::milliseconds> gaps;
    int disconnects = 0;
};

} // namespace

TEST_F(ContentOnHost, ThePickersRowOpensThatQuorlSessionInTheWorkspaceScreen)
{
    ASSERT_TRUE(installed.isValid());
    installed.seedOneWorkspace();
    QJsonObject state = installed.state();
    state.insert("sessions", sessionsNamed({"default", "work"}));
    installed.setState(state);
    ASSERT_TRUE(installed.startServer(QStringLiteral("work")));

    show(thisComputer());
    ASSERT_TRUE(waitUntil([&] { return content->main() == Main::sessionPicker; }));
    auto *row = content->mainContent()->findChild<QAbstractButton *>(QStringLiteral("quorl.session.work"));
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(waitUntil([&] { return row->isEnabled(); })) << "the work session runs";
    screenshot(QStringLiteral("start-session-picker.png"));

    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return content->main() == Main::workspace; }));
    ASSERT_NE(session->quorl(), nullptr);
    EXPECT_EQ(session->mode(), SSHSession::Mode::quorl(QStringLiteral("work")));
    EXPECT_EQ(content->quorlView()->objectName(), QStringLiteral("quorl.screen"));
    EXPECT_EQ(content->card(), TerminalSessionContent::Card::none);
}

TEST_F(ContentOnHost, TheVersionChoiceOnThisComputerGoesOnWithThePickedQuorl)
{
    ASSERT_TRUE(installed.isValid());
    installed.seedOneWorkspace();
    QJsonObject state = installed.state();
    state.insert("version", "1.3.9");
    installed.setState(state);
    // The built-in copy keeps its own state beside it.
    QTemporaryDir builtIn;
    ASSERT_TRUE(QuorlStandIn::installInto(builtIn.path()));
    ASSERT_TRUE(QDir(builtIn.path()).mkpath(QStringLiteral(".quorl-standin")));
    QFile f(builtIn.filePath(QStringLiteral(".quorl-standin/state.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{"version", "1.4.0"}, {"sessions", sessionsNamed({"default"})}}).toJson());
    f.close();

    show(thisComputer(builtIn.filePath(QStringLiteral("quorl"))));
    ASSERT_TRUE(waitUntil([&] { return content->main() == Main::versionChoice; }));
    auto *bundled = content->mainContent()->findChild<QPushButton *>(QStringLiteral("quorl.version.bundled"));
    ASSERT_NE(bundled, nullptr);
    EXPECT_EQ(bundled->text(), QStringLiteral("Use Built-in quorl 1.4.0"));
    EXPECT_EQ(content->mainContent()->findChild<QPushButton *>(QStringLiteral("quorl.version.installed"))->text(),
              QStringLiteral("Use Installed quorl 1.3.9"));
    screenshot(QStringLiteral("start-version-choice.png"));

    bundled->click();
    ASSERT_TRUE(waitUntil([&] { return content->main() == Main::workspace; }));
    ASSERT_TRUE(session->quorl()->detection());
    EXPECT_EQ(session->quorl()->detection()->version, QStringLiteral("1.4.0"));
    const auto stored = QuorlVersionChoice::Stored::load(*defaults);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pick, QuorlVersionChoice::Pick::bundled);
}

TEST_F(ContentOnHost, AHostWithoutQuorlOffersThePlainShellWhoseComposerHooksReachIt)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    KESTROW_START_TESTHOST(host);
    show(direct());
    ASSERT_TRUE(waitUntil([&] { return content->main() == Main::quorlMissing; }))
        << session->error().value_or(QString()).toStdString();
    EXPECT_EQ(content->card(), TerminalSessionContent::Card::none);
    EXPECT_FALSE(content->isPlainShell());
    screenshot(QStringLiteral("start-quorl-missing.png"));

    content->mainContent()->findChild<QPushButton *>(QStringLiteral("quorl.missing.plain"))->click();
    ASSERT_EQ(content->main(), Main::terminal);
    EXPECT_TRUE(content->isPlainShell());
    TerminalView *view = content->terminal()->terminalView();
    EXPECT_EQ(session->terminalView(), view) << "the session feeds the content's terminal";
    ASSERT_TRUE(waitUntil([&] {
        for (int row = 0; row < view->rows(); ++row) {
            if (!view->core()->rowText(row).trimmed().isEmpty())
                return true;
        }
        return false;
    }));

    // A prompt goes in as typed text, its Return a quarter second after.
    plainshell::send(session.get(), QStringLiteral("echo kestrow-$((40+2))"));
    ASSERT_TRUE(waitUntil([&] { return screenShows(view, QStringLiteral("kestrow-42")); }));
    EXPECT_EQ(gaps, QList<std::chrono::milliseconds>{std::chrono::milliseconds(250)});

    // Once the terminal asks for bracketed paste, the prompt comes wrapped.
    plainshell::send(session.get(), QStringLiteral("printf '\\033[?2004h'; cat -v"));
    ASSERT_TRUE(waitUntil([&] { return view->core()->bracketedPaste(); }));
    plainshell::send(session.get(), QStringLiteral("abc"));
    EXPECT_TRUE(waitUntil([&] { return screenShows(view, QStringLiteral("^[[200~abc^[[201~")); }));
    // A blank prompt sends nothing.
    plainshell::send(session.get(), QStringLiteral("  \n "));
    EXPECT_EQ(gaps.size(), 3);

    // An upload lands in the host's uploads folder.
    QTemporaryDir local;
    const QString file = local.filePath(QStringLiteral("note.txt"));
    QFile note(file);
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("kestrow upload\n");
    note.close();
    const Result<QString> uploaded = runTask(plainshell::upload(session.get(), file));
    ASSERT_TRUE(uploaded) << uploaded.error().message.toStdString();
    // The host's uploads folder outlives the test: an upload of the same name
    // in the same second (another run, another test) takes the "-2" form.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("-note(-[0-9]+)?\\.txt$")).match(*uploaded).hasMatch())
        << uploaded->toStdString();
    const Result<QString> data = runTask(plainshell::uploadData(session.get(), QByteArray("x"), QStringLiteral("a b.bin")));
    ASSERT_TRUE(data);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("-a_b(-[0-9]+)?\\.bin$")).match(*data).hasMatch())
        << data->toStdString();
}

TEST_F(ContentOnHost, AProtocolMismatchShowsInTheWorkspaceScreen)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    KESTROW_START_TESTHOST(host);
    auto installedRemote = QuorlStandIn::installBeside(host->binDir(), host->user());
    ASSERT_TRUE(installedRemote) << installedRemote.error().message.toStdString();
    remote = std::move(*installedRemote);
    remote->seedOneWorkspace();

    // A server runs; then it turns out to speak another protocol than the
    // quorl the next connection runs.
    const SSHConnectionInfo info = direct();
    show(info);
    ASSERT_TRUE(waitUntil([&] {
        return session->quorl() && session->quorl()->phase().kind == QuorlSession::Phase::Kind::ready;
    })) << session->error().value_or(QString()).toStdString();
    remote->setKnob(QStringLiteral("server_protocol"), 2);
    runTask(session->disconnect());
    (void)session->connect(info);
    ASSERT_TRUE(waitUntil([&] {
        return session->quorl() && session->quorl()->phase().kind == QuorlSession::Phase::Kind::protocolMismatch;
    }));
    EXPECT_EQ(content->main(), Main::workspace);
    screenshot(QStringLiteral("start-protocol-mismatch.png"));
}

TEST_F(ContentOnHost, ThisComputerWithoutQuorlRunsTheLoginShellUntilItExits)
{
    services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
        co_return QuorlDetection{};
    };
    show(thisComputer());
    // No question on this computer: the login shell starts at once.
    ASSERT_TRUE(waitUntil([&] { return content->isPlainShell() && session->localShell(); }));
    ASSERT_EQ(content->main(), Main::terminal);
    TerminalView *view = content->terminal()->terminalView();
    EXPECT_EQ(session->terminalView(), view);
    ASSERT_TRUE(waitUntil([&] { return session->localShell()->isRunning(); }));

    QTest::keyClicks(view, QStringLiteral("echo kestrow-$((40+2))"));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screenShows(view, QStringLiteral("kestrow-42")); }));
    QTest::keyClicks(view, QStringLiteral("exit"));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return session->shellEnded(); }));
}
