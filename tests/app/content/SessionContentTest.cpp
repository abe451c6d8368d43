// What one tab's content shows for each state of its session, its cards,
// its alerts and the plain shell's composer hooks. Offscreen.
#include "ContentTestSupport.h"

#include "fixtures/quorl/ProcessQuorlLink.h"
#include "fixtures/quorl/QuorlStandIn.h"
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlSession.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "support/AsyncTest.h"
#include "terminal/SessionVisibility.h"
#include "terminal/Toast.h"
#include "app/content/SessionAlerts.h"
#include "app/content/SessionContent.h"
#include "workspace/QuorlView.h"
#include "workspace/StartScreens.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Main = TerminalSessionContent::Main;
using Card = TerminalSessionContent::Card;
using Entry = SSHSession::QuorlEntryState;

namespace {

SSHConnectionInfo record(const QString &host)
{
    SSHConnectionInfo info;
    info.host = host;
    info.username = QStringLiteral("me");
    return info;
}

struct Counters {
    int disconnects = 0;
    int retries = 0;
    int edits = 0;
};

SessionContentActions actionsCounting(Counters &c, bool withEdit = true)
{
    SessionContentActions a;
    a.onDisconnect = [&c] { ++c.disconnects; };
    a.onRetry = [&c] { ++c.retries; };
    if (withEdit)
        a.onEdit = [&c] { ++c.edits; };
    a.defaults = UserDefaults::inMemory();
    return a;
}

QList<QuorlSessionInfo> twoSessions()
{
    QuorlSessionInfo d;
    d.name = QStringLiteral("default");
    d.isDefault = true;
    d.running = true;
    QuorlSessionInfo w;
    w.name = QStringLiteral("work");
    w.running = true;
    return {d, w};
}

QPushButton *button(QWidget *in, const char *name)
{
    return in ? in->findChild<QPushButton *>(QString::fromLatin1(name)) : nullptr;
}

class Content : public ::testing::Test {
protected:
    void SetUp() override
    {
        content = std::make_unique<TerminalSessionContent>(&session, actionsCounting(counters));
        content->resize(800, 500);
    }
    void TearDown() override { content.reset(); }

    QuorlSession *quorlSession()
    {
        if (!quorl) {
            link = std::make_shared<ProcessQuorlLink>(standIn.environment(), standIn.home());
            quorl = std::make_unique<QuorlSession>(QuorlClient(link), QStringLiteral("host"), std::nullopt,
                                                   std::nullopt, std::nullopt);
        }
        return quorl.get();
    }

    QuorlStandIn standIn;
    std::shared_ptr<ProcessQuorlLink> link;
    std::unique_ptr<QuorlSession> quorl;
    StateSession session;
    Counters counters;
    std::unique_ptr<TerminalSessionContent> content;
};

} // namespace

TEST_F(Content, ShowsTheScreenAndCardThatTheSessionsStateCallsFor)
{
    enum class Q { none, quorl };
    struct Case {
        const char *state;
        bool connecting;
        bool connected;
        std::optional<QString> failure;
        std::optional<Entry> entry;
        Q quorl;
        Main main;
        Card card;
        bool plainShell;
    };
    const QString reason = QStringLiteral("Connection refused.");
    const Case cases[] = {
        {"connecting", true, false, std::nullopt, std::nullopt, Q::none, Main::terminal, Card::connecting, false},
        {"connecting after a failure", true, false, reason, std::nullopt, Q::none, Main::terminal, Card::connecting, false},
        {"failed with a reason", false, false, reason, std::nullopt, Q::none, Main::terminal, Card::failure, false},
        {"disconnected without a reason", false, false, std::nullopt, std::nullopt, Q::none, Main::terminal, Card::none, false},
        {"a reason while connected", false, true, reason, std::nullopt, Q::none, Main::terminal, Card::none, true},
        {"plain shell", false, true, std::nullopt, std::nullopt, Q::none, Main::terminal, Card::none, true},
        {"choosing a session", false, true, std::nullopt, Entry::choose(twoSessions()), Q::none, Main::sessionPicker, Card::none, false},
        {"choosing a quorl", false, true, std::nullopt,
         Entry::chooseQuorl({QStringLiteral("/usr/local/bin/quorl"), QStringLiteral("1.0"), QStringLiteral("1.1")}), Q::none,
         Main::versionChoice, Card::none, false},
        {"quorl missing", false, true, std::nullopt, Entry::missing(), Q::none, Main::quorlMissing, Card::none, false},
        {"a quorl session", false, true, std::nullopt, std::nullopt, Q::quorl, Main::workspace, Card::none, false},
        {"a quorl session whose link failed", false, false, reason, std::nullopt, Q::quorl, Main::workspace, Card::failure, false},
        {"a question whose link failed", false, false, reason, Entry::missing(), Q::none, Main::quorlMissing, Card::failure, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        session.setQuorl(c.quorl == Q::quorl ? quorlSession() : nullptr);
        session.setEntry(c.entry);
        session.setConnecting(c.connecting);
        session.setConnected(c.connected);
        content->setLinkFailure(c.failure);
        EXPECT_EQ(content->main(), c.main);
        EXPECT_EQ(content->card(), c.card);
        EXPECT_EQ(content->isPlainShell(), c.plainShell);
        ASSERT_NE(content->mainContent(), nullptr);
        const char *expectedName = nullptr;
        switch (c.main) {
        case Main::workspace: expectedName = "quorl.screen"; break;
        case Main::sessionPicker: expectedName = "quorl.session.picker"; break;
        case Main::versionChoice: expectedName = "quorl.version"; break;
        case Main::quorlMissing: expectedName = "quorl.missing"; break;
        case Main::terminal: expectedName = "terminal.ssh"; break;
        }
        EXPECT_EQ(content->mainContent()->objectName(), QString::fromLatin1(expectedName));
        const char *cardName = c.card == Card::connecting ? "session.connecting" : c.card == Card::failure ? "session.error" : nullptr;
        EXPECT_EQ(content->cardWidget() ? content->cardWidget()->objectName() : QString(),
                  cardName ? QString::fromLatin1(cardName) : QString());
    }
}

TEST_F(Content, KeepsThePlainTerminalWhileItStaysAndMakesANewScreenForANewQuestion)
{
    session.setConnected(true);
    QPointer<QWidget> terminal = content->mainContent();
    session.setStatus(QStringLiteral("anything"));
    EXPECT_EQ(content->mainContent(), terminal.data()) << "the plain terminal is not rebuilt on a change";

    session.setEntry(Entry::choose(twoSessions()));
    QPointer<QWidget> picker = content->mainContent();
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return terminal.isNull();
    })) << "only the layer that matches stays alive";
    QList<QuorlSessionInfo> three = twoSessions();
    three.append(three.last());
    three.last().name = QStringLiteral("third");
    session.setEntry(Entry::choose(three));
    EXPECT_NE(content->mainContent(), picker.data());
    EXPECT_NE(content->mainContent()->findChild<QWidget *>(QStringLiteral("quorl.session.third")), nullptr);
}

TEST_F(Content, WritesTheConnectingCardFromTheStatusOrTheRecord)
{
    struct Case {
        std::optional<QString> status;
        std::optional<SSHConnectionInfo> info;
        QString text;
    };
    const Case cases[] = {
        {QStringLiteral("Checking for quorl…"), record(QStringLiteral("box.test")), QStringLiteral("Checking for quorl…")},
        {std::nullopt, record(QStringLiteral("box.test")), QStringLiteral("Connecting to box.test…")},
        {std::nullopt, std::nullopt, QStringLiteral("Connecting to the host…")},
    };
    session.setConnecting(true);
    for (const Case &c : cases) {
        session.setStatus(c.status);
        content->setConnectionInfo(c.info);
        auto *label = content->cardWidget()->findChild<QLabel *>(QStringLiteral("session.connecting.text"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), c.text);
        EXPECT_EQ(TerminalSessionContent::connectingText(c.status, c.info), c.text);
    }

    SSHConnectionInfo named = record(QStringLiteral("box.test"));
    named.transport = SSHConnectionInfo::Transport::gossway(QStringLiteral("secret"), QStringLiteral("laptop"));
    SSHConnectionInfo ephemeral = named;
    ephemeral.transport = SSHConnectionInfo::Transport::gossway(std::nullopt, std::nullopt);
    SSHConnectionInfo local = named;
    local.transport = SSHConnectionInfo::Transport::local();
    EXPECT_EQ(TerminalSessionContent::identityText(named), QStringLiteral("Gossway · laptop identity"));
    EXPECT_EQ(TerminalSessionContent::identityText(ephemeral), QStringLiteral("Gossway · Ephemeral identity"));
    EXPECT_EQ(TerminalSessionContent::identityText(record(QStringLiteral("box.test"))), std::nullopt);
    EXPECT_EQ(TerminalSessionContent::identityText(local), std::nullopt);
    EXPECT_EQ(TerminalSessionContent::identityText(std::nullopt), std::nullopt);

    content->setConnectionInfo(ephemeral);
    session.setConnecting(false);
    session.setConnecting(true);
    auto *identity = content->cardWidget()->findChild<QLabel *>(QStringLiteral("session.connecting.identity"));
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->text(), QStringLiteral("Gossway · Ephemeral identity"));

    button(content->cardWidget(), "session.connecting.cancel")->click();
    EXPECT_TRUE(waitUntil([&] { return counters.disconnects == 1; }));
}

// Between the attempts of the reconnect loop the session is neither
// connecting nor connected: the tab says what it is doing instead of showing
// a terminal that no longer answers.
TEST_F(Content, ShowsTheReconnectLoopsProgressBetweenItsAttempts)
{
    session.setConnected(true);
    EXPECT_EQ(content->card(), Card::none);
    session.setConnected(false);
    session.setReconnecting(true);
    session.setReconnectAttempt(2);
    session.setStatus(QStringLiteral("Connection lost. Reconnecting (2/4)…"));
    ASSERT_EQ(content->card(), Card::connecting);
    auto *label = content->cardWidget()->findChild<QLabel *>(QStringLiteral("session.connecting.text"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Connection lost. Reconnecting (2/4)…"));
    // An attempt under way keeps the same card; its end without a connection
    // and with a reason shows the failure.
    session.setConnecting(true);
    EXPECT_EQ(content->card(), Card::connecting);
    session.setConnecting(false);
    session.setReconnecting(false);
    session.setStatus(std::nullopt);
    content->setLinkFailure(QStringLiteral("Connection lost and could not be re-established."));
    EXPECT_EQ(content->card(), Card::failure);
    // A reconnect that succeeds shows the terminal again.
    content->setLinkFailure(std::nullopt);
    session.setReconnecting(true);
    session.setConnected(true);
    EXPECT_EQ(content->card(), Card::none);
}

TEST(ContentFailureCard, OffersTheHintButtonOfTheLocalhostHintBesideRetryAndClose)
{
    using Hint = SSHErrorMessages::LocalhostHint;
    struct Case {
        const char *name;
        std::optional<Hint> hint;
        bool withEdit;
        QStringList buttons;
    };
    const Case cases[] = {
        {"no hint", std::nullopt, true, {"session.error.retry", "session.error.close"}},
        {"remote login off", Hint::remoteLoginOff, true, {"session.error.remoteLogin", "session.error.retry", "session.error.close"}},
        {"login rejected", Hint::loginRejected, true, {"session.error.edit", "session.error.retry", "session.error.close"}},
        {"login rejected, no editor", Hint::loginRejected, false, {"session.error.retry", "session.error.close"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StateSession session;
        Counters counters;
        TerminalSessionContent content(&session, actionsCounting(counters, c.withEdit));
        session.setHint(c.hint);
        content.setLinkFailure(QStringLiteral("The SSH server is off on this computer."));
        ASSERT_EQ(content.card(), Card::failure);
        QStringList shown;
        for (QPushButton *b : content.cardWidget()->findChildren<QPushButton *>())
            shown << b->objectName();
        EXPECT_EQ(shown, c.buttons);
        EXPECT_EQ(content.cardWidget()->findChild<QLabel *>(QStringLiteral("session.error.reason"))->text(),
                  QStringLiteral("The SSH server is off on this computer."));
        EXPECT_EQ(content.cardWidget()->findChild<QLabel *>(QStringLiteral("session.error.title"))->text(),
                  QStringLiteral("Connection Error"));

        button(content.cardWidget(), "session.error.retry")->click();
        EXPECT_TRUE(waitUntil([&] { return counters.retries == 1; }));
        if (QPushButton *edit = button(content.cardWidget(), "session.error.edit")) {
            edit->click();
            EXPECT_TRUE(waitUntil([&] { return counters.edits == 1; }));
        }
        if (QPushButton *help = button(content.cardWidget(), "session.error.remoteLogin")) {
            // No settings page on Linux: the help says how to turn the SSH server on.
            help->click();
            auto *dialog = content.findChild<RemoteLoginHelp *>(QStringLiteral("session.remoteLogin"));
            ASSERT_NE(dialog, nullptr);
            EXPECT_TRUE(dialog->isVisible());
            const QString text = dialog->findChild<QLabel *>(QStringLiteral("session.remoteLogin.message"))->text();
            EXPECT_TRUE(text.contains(QStringLiteral("openssh-server")));
            EXPECT_TRUE(text.contains(QStringLiteral("sshd")));
            dialog->close();
        }
        button(content.cardWidget(), "session.error.close")->click();
        EXPECT_TRUE(waitUntil([&] { return counters.disconnects == 1; }));
        EXPECT_EQ(counters.retries, 1);
    }
}

TEST_F(Content, TheStartScreensButtonsReachTheSession)
{
    // Without a connection the session's operations change nothing; the
    // missing screen's plain terminal leaves the entry at once.
    session.setConnected(true);
    session.setBinDir(QStringLiteral("/srv/quorl/bin"));
    session.setEntry(Entry::missing());
    auto *paths = content->mainContent()->findChild<QLabel *>(QStringLiteral("quorl.missing.paths"));
    ASSERT_NE(paths, nullptr);
    EXPECT_EQ(paths->text().split(QStringLiteral("  ")).size(), 8);
    EXPECT_TRUE(paths->text().endsWith(QStringLiteral("  /srv/quorl/bin")));
    button(content->mainContent(), "quorl.missing.plain")->click();
    EXPECT_FALSE(session.quorlEntry());
    EXPECT_EQ(session.mode(), SSHSession::Mode::plainTerminal());
    EXPECT_EQ(content->main(), Main::terminal);
    EXPECT_TRUE(content->isPlainShell());

    session.setEntry(Entry::missing());
    button(content->mainContent(), "quorl.missing.disconnect")->click();
    EXPECT_TRUE(waitUntil([&] { return counters.disconnects == 1; }));
    session.setEntry(Entry::choose(twoSessions()));
    button(content->mainContent(), "quorl.session.disconnect")->click();
    EXPECT_TRUE(waitUntil([&] { return counters.disconnects == 2; }));
}

TEST_F(Content, AsksBeforeSigningWithTheHostsTextEscapedAndDeniesWhenClosed)
{
    AgentSignCoordinator *coordinator = session.askBeforeSigning();
    content->setConnectionInfo(record(QStringLiteral("box.test")));
    content->show();
    std::optional<bool> answer;
    auto ask = [&](AgentSignRequest r) -> QCoro::Task<void> { answer = co_await coordinator->request(std::move(r)); };
    const AgentSignRequest forged{QStringLiteral("work\nSHA256:forged\x1b[2K"), QStringLiteral("SHA256:abc"),
                                  QStringLiteral("git\nAllow lasts forever.")};
    auto running = ask(forged);
    AgentSignPrompt *prompt = content->signPrompt();
    ASSERT_TRUE(waitUntil([&] { return prompt->isVisible(); }));
    const QString message = prompt->findChild<QLabel *>(QStringLiteral("agent.sign.message"))->text();
    EXPECT_EQ(message, QStringLiteral("work\\nSHA256:forged\\x1b[2K\nSHA256:abc\nTo sign in as git\\nAllow lasts forever..\n"
                                      "Allow lasts until you close this session; Always Allow stops asking for this connection."));
    EXPECT_EQ(message.count(QLatin1Char('\n')), 3) << "the host adds no line of its own";
    EXPECT_EQ(prompt->findChild<QLabel *>(QStringLiteral("agent.sign.title"))->text(),
              QStringLiteral("Allow \u201Cme@box.test\u201D to use your SSH key?"));

    // Closed without a button: Deny.
    prompt->close();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(session.agentSignPrompt());

    // Allow lets it sign.
    answer.reset();
    auto again = ask({QStringLiteral("work"), QStringLiteral("SHA256:abc"), std::nullopt});
    ASSERT_TRUE(waitUntil([&] { return prompt->isVisible(); }));
    EXPECT_EQ(prompt->findChild<QLabel *>(QStringLiteral("agent.sign.message"))->text().count(QLatin1Char('\n')), 2);
    button(prompt, "agent.sign.allow")->click();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);

    // A tab that closes while a request waits denies it.
    answer.reset();
    auto third = ask({QStringLiteral("other"), QStringLiteral("SHA256:def"), std::nullopt});
    ASSERT_TRUE(waitUntil([&] { return session.agentSignPrompt().has_value(); }));
    content.reset();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
}

TEST_F(Content, AHiddenTabKeepsItsSignatureRequestUntilItIsShownAgain)
{
    AgentSignCoordinator *coordinator = session.askBeforeSigning();
    content->show();
    setSessionIsVisible(content.get(), false);
    std::optional<bool> answer;
    auto ask = [&](AgentSignRequest r) -> QCoro::Task<void> { answer = co_await coordinator->request(std::move(r)); };
    auto running = ask({QStringLiteral("work"), QStringLiteral("SHA256:abc"), std::nullopt});
    ASSERT_TRUE(waitUntil([&] { return session.agentSignPrompt().has_value(); }));
    EXPECT_FALSE(content->signPrompt()->isVisible());
    EXPECT_FALSE(answer.has_value());
    setSessionIsVisible(content.get(), true);
    ASSERT_TRUE(waitUntil([&] { return content->signPrompt()->isVisible(); }));
    button(content->signPrompt(), "agent.sign.deny")->click();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
}

TEST(ContentWideOpen, WarnsAndClearsTheWarningHoweverItIsDismissed)
{
    struct Case {
        const char *button;
        bool disconnects;
        bool silences;
    };
    const Case cases[] = {
        {"session.wideOpen.disconnect", true, false},
        {"session.wideOpen.continue", false, false},
        {"session.wideOpen.silence", false, true},
        {nullptr, false, false}, // closed otherwise
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button ? c.button : "closed");
        StateSession session;
        Counters counters;
        SessionContentActions actions = actionsCounting(counters);
        std::shared_ptr<UserDefaults> defaults = actions.defaults;
        defaults->setValue(WideOpenWarning::kAcknowledgedKey, QJsonArray{QStringLiteral("older.test")});
        TerminalSessionContent content(&session, actions);
        content.show();
        session.setWideOpenWarning(WideOpenWarning{QStringLiteral("box.test"), QStringLiteral("100.64.0.7"), std::nullopt});
        WideOpenAlert *alert = content.wideOpenAlert();
        ASSERT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->findChild<QLabel *>(QStringLiteral("session.wideOpen.title"))->text(),
                  QStringLiteral("Anyone can get a shell on box.test"));
        EXPECT_EQ(alert->findChild<QLabel *>(QStringLiteral("session.wideOpen.message"))->text(),
                  QStringLiteral("box.test’s DNS TXT record is public. Kestrow tried it as a stranger — a brand-new "
                                 "Gossway key and no SSH credentials — and the server let it in. Anyone who reads that "
                                 "record can do the same. On the server, allow only your device (gossway serve "
                                 "--allow=nodekey:… …) or require SSH keys (--ssh-authorized-keys). Create a key in "
                                 "Settings → Gossway Keys."));
        if (c.button)
            button(alert, c.button)->click();
        else
            alert->close();
        EXPECT_FALSE(alert->isVisible());
        EXPECT_FALSE(session.wideOpenWarning()) << "dismissed any way, the warning is over";
        QCoreApplication::processEvents();
        EXPECT_EQ(counters.disconnects, c.disconnects ? 1 : 0);
        const QJsonArray stored = defaults->value(WideOpenWarning::kAcknowledgedKey).toArray();
        EXPECT_EQ(stored, c.silences ? (QJsonArray{QStringLiteral("box.test"), QStringLiteral("older.test")})
                                     : QJsonArray{QStringLiteral("older.test")});
    }
}

TEST(WideOpenWarningTexts, SilencingAHostTwiceStoresItOnceAndTheKeyNamesTheDevice)
{
    auto defaults = UserDefaults::inMemory();
    WideOpenWarning::acknowledge(QStringLiteral("a.test"), *defaults);
    WideOpenWarning::acknowledge(QStringLiteral("b.test"), *defaults);
    WideOpenWarning::acknowledge(QStringLiteral("a.test"), *defaults);
    EXPECT_EQ(defaults->value(QStringLiteral("gosswayWideOpenAcknowledged")).toArray(),
              (QJsonArray{QStringLiteral("b.test"), QStringLiteral("a.test")}));
    EXPECT_EQ(WideOpenWarning::message(QStringLiteral("h"), QStringLiteral("nodekey:abc")),
              QStringLiteral("h’s DNS TXT record is public. Kestrow tried it as a stranger — a brand-new Gossway key and "
                             "no SSH credentials — and the server let it in. Anyone who reads that record can do the "
                             "same. On the server, allow only your device (gossway serve --allow=nodekey:abc …) or "
                             "require SSH keys (--ssh-authorized-keys)."));
}

TEST(EscapedControlText, ShowsEveryControlAsAnEscapeAndLeavesTheRestAlone)
{
    const struct {
        QString in;
        QString out;
    } rows[] = {
        {QStringLiteral("plain name"), QStringLiteral("plain name")},
        {QStringLiteral("a\nb"), QStringLiteral("a\\nb")},
        {QStringLiteral("a\r\nb\tc"), QStringLiteral("a\\r\\nb\\tc")},
        {QStringLiteral("\x1b[31mred"), QStringLiteral("\\x1b[31mred")},
        {QString(QChar(0x00)) + QChar(0x7f) + QChar(0x9b), QStringLiteral("\\x00\\x7f\\x9b")},
        {QStringLiteral("back\\slash"), QStringLiteral("back\\\\slash")},
        {QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"), QStringLiteral("a\\u2028b")},
        {QStringLiteral("evil") + QChar(0x202e) + QStringLiteral("txt"), QStringLiteral("evil\\u202etxt")},
        {QStringLiteral("ключ ✓"), QStringLiteral("ключ ✓")},
    };
    for (const auto &r : rows)
        EXPECT_EQ(escapedControlText(r.in), r.out) << r.in.toStdString();
}

TEST_F(Content, TheTerminalTakesTheKeyboardOnlyInKeyboardModeOnDisplayWithoutTheRemoteDesktop)
{
    session.setConnected(true);
    content->show();
    SSHTerminalView *terminal = content->terminal();
    ASSERT_NE(terminal, nullptr);
    struct Case {
        TerminalInputMode mode;
        bool requested;
        bool desktop;
        bool visible;
        bool wants;
        bool composing;
    };
    const Case cases[] = {
        {TerminalInputMode::keyboard, true, false, true, true, false},
        {TerminalInputMode::keyboard, false, false, true, false, false},
        {TerminalInputMode::prompt, true, false, true, false, true},
        {TerminalInputMode::keyboard, true, true, true, false, false},
        {TerminalInputMode::keyboard, true, false, false, false, false},
    };
    for (const Case &c : cases) {
        content->setInputMode(c.mode);
        content->setKeyboardRequested(c.requested);
        session.setShowsRemoteDesktop(c.desktop);
        setSessionIsVisible(content.get(), c.visible);
        EXPECT_EQ(terminal->wantsKeyboard(), c.wants);
        EXPECT_EQ(terminal->composing(), c.composing);
    }
}

// Keyboard alone: the failure card takes the keyboard from the terminal it
// covers, Tab walks Edit, Retry and Close and never goes into the terminal,
// and the terminal has the keyboard again once the card has gone.
TEST_F(Content, TheFailureCardTakesTheKeyboardFromTheTerminalItCovers)
{
    session.setConnected(true);
    content->show();
    content->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(content.get()));
    RendererAwareTerminalView *view = content->terminal() ? content->terminal()->terminalView() : nullptr;
    ASSERT_NE(view, nullptr);
    view->setFocus();
    ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));

    session.setConnected(false);
    session.setHint(SSHErrorMessages::LocalhostHint::loginRejected);
    content->setLinkFailure(QStringLiteral("box.test:22 rejected the login."));
    ASSERT_EQ(content->card(), Card::failure);
    EXPECT_EQ(QApplication::focusWidget(), button(content->cardWidget(), "session.error.retry"));
    QSet<QString> walked;
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *f = QApplication::focusWidget();
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(f == view || content->mainContent()->isAncestorOf(f)) << f->objectName().toStdString();
        walked << f->objectName();
    }
    EXPECT_TRUE(walked.contains("session.error.edit"));
    EXPECT_TRUE(walked.contains("session.error.retry"));
    EXPECT_TRUE(walked.contains("session.error.close"));
    // Space on the focused button runs it.
    button(content->cardWidget(), "session.error.close")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(waitUntil([&] { return counters.disconnects == 1; }));

    session.setConnected(true);
    content->setLinkFailure(std::nullopt);
    ASSERT_EQ(content->card(), Card::none);
    EXPECT_TRUE(waitUntil([&] { return view->hasFocus(); }));
}

// A changed host key: the card offers to replace the pin, which asks first,
// showing both fingerprints; Cancel leaves the pin and retries nothing.
TEST_F(Content, AChangedHostKeyIsReplacedOnlyAfterAWarningThatShowsBothFingerprints)
{
    content->show();
    const QString offered = QStringLiteral("AAAAC3NzaC1lZDI1NTE5AAAAIBz2Ykf3mKZxXWmxTZ2AVsCWHqYyS0hxUS3YxB1FzrdU");
    const QString pinned = QStringLiteral("AAAAC3NzaC1lZDI1NTE5AAAAIHbh5KqmLEbq3fq1hq7Nsx0y1H1Cn3NNTQj5s3X9vpkn");
    session.setChangedHostKey(SSHSession::ChangedHostKey{QStringLiteral("127.0.0.1"), 2223,
                                                         QStringLiteral("ssh-ed25519"), offered,
                                                         QStringLiteral("ssh-ed25519"), pinned});
    content->setLinkFailure(QStringLiteral("The host key of 127.0.0.1:2223 has changed since the last connection."));
    ASSERT_EQ(content->card(), Card::failure);
    QPushButton *replace = button(content->cardWidget(), "session.error.replaceHostKey");
    ASSERT_NE(replace, nullptr);
    replace->click();
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        box = content->findChild<QMessageBox *>(QStringLiteral("session.replaceHostKey"));
        return box && box->isVisible();
    }));
    const QString details = box->informativeText();
    EXPECT_TRUE(details.contains(QStringLiteral("intercepting")));
    const SSHSession::ChangedHostKey &changed = *session.changedHostKey();
    ASSERT_TRUE(changed.fingerprint().startsWith(QStringLiteral("SHA256:")));
    EXPECT_TRUE(details.contains(changed.fingerprint()));
    EXPECT_TRUE(details.contains(changed.pinnedFingerprint()));
    EXPECT_NE(changed.fingerprint(), changed.pinnedFingerprint());
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
    box->button(QMessageBox::Cancel)->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(session.changedHostKey());
    EXPECT_EQ(counters.retries, 0);
}

TEST_F(Content, ShowsTheSessionsAgentNoticeAsPlainTextAndHidesItAfterAMoment)
{
    content->show();
    ToastView *toast = content->toast();
    ASSERT_NE(toast, nullptr);
    EXPECT_FALSE(toast->isVisible());
    Q_EMIT session.agentToast(QStringLiteral("<b>refused</b>"));
    ASSERT_TRUE(toast->isVisible());
    EXPECT_EQ(toast->text(), QStringLiteral("<b>refused</b>"));
    EXPECT_EQ(toast->accessibleName(), QStringLiteral("<b>refused</b>"));
    EXPECT_TRUE(content->rect().contains(toast->geometry()));
    EXPECT_TRUE(waitUntil([&] { return !toast->isVisible(); }, std::chrono::seconds(10)));
}

TEST(AgentSignPromptTexts, NameTheHostAndTheKeyAsTheRecordAndRequestGive)
{
    SSHConnectionInfo named = record(QStringLiteral("box.test"));
    named.displayName = QStringLiteral("Build box");
    const SSHConnectionInfo unnamed = record(QStringLiteral("box.test"));

    EXPECT_EQ(AgentSignPrompt::titleFor(std::nullopt), QStringLiteral("Allow \u201Cthe server\u201D to use your SSH key?"));
    EXPECT_EQ(AgentSignPrompt::titleFor(named), QStringLiteral("Allow \u201CBuild box\u201D to use your SSH key?"));
    EXPECT_EQ(AgentSignPrompt::titleFor(unnamed), QStringLiteral("Allow \u201Cme@box.test\u201D to use your SSH key?"));

    const QString footer =
        QStringLiteral("Allow lasts until you close this session; Always Allow stops asking for this connection.");
    EXPECT_EQ(AgentSignPrompt::messageFor({QStringLiteral("work"), QStringLiteral("SHA256:abc"), std::nullopt}),
              QStringLiteral("work\nSHA256:abc\n") + footer);
    EXPECT_EQ(AgentSignPrompt::messageFor({QStringLiteral("work"), QStringLiteral("SHA256:abc"), QStringLiteral("git")}),
              QStringLiteral("work\nSHA256:abc\nTo sign in as git.\n") + footer);
}

TEST_F(Content, TellsTheWorkspaceScreenWhetherItsTabIsOnDisplay)
{
    session.setConnected(true);
    session.setQuorl(quorlSession());
    ASSERT_NE(content->quorlView(), nullptr);
    EXPECT_TRUE(content->quorlView()->sessionIsVisible()) << "nothing above says otherwise";
    setSessionIsVisible(content.get(), false);
    EXPECT_FALSE(content->quorlView()->sessionIsVisible());
    setSessionIsVisible(content.get(), true);
    EXPECT_TRUE(content->quorlView()->sessionIsVisible());

    // The plain remote-desktop value belongs to a plain shell on display whose host shares its screen.
    EXPECT_FALSE(content->publishesPlainRemoteDesktop());
    session.setQuorl(nullptr);
    EXPECT_TRUE(content->isPlainShell());
    EXPECT_FALSE(content->publishesPlainRemoteDesktop()) << "this connection shares no screen";
    SSHConnectionInfo sharing = record(QStringLiteral("studio.test"));
    sharing.myMac = MyMacContext{};
    sharing.myMac->screenSharing = true;
    session.setLastInfo(sharing);
    ASSERT_TRUE(session.screenSharingAvailable());
    EXPECT_TRUE(content->publishesPlainRemoteDesktop());
    setSessionIsVisible(content.get(), false);
    EXPECT_FALSE(content->publishesPlainRemoteDesktop()) << "a tab off display publishes nothing";
    setSessionIsVisible(content.get(), true);
    session.setQuorl(quorlSession());
    EXPECT_FALSE(content->publishesPlainRemoteDesktop());
}
