// The workspace composer's delivery against the quorl stand-in: which pane a
// prompt reaches, when it is bracketed, the Return after it, and where
// attachments land on a local link. Offscreen.
#include "ScreenTestSupport.h"

#include "ssh/HostQuorlLink.h"
#include "terminal/PromptInputBar.h"
#include "workspace/ComposerDelivery.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::test;
using workspace::ComposerDelivery;

namespace {

// The stream holds the Return back 0.25 s after handing the block to its
// command (the quorl tests check that gap exactly); the stand-in stamps each
// message when its server reads it, after the pipe and a relay process, so on
// a loaded machine the block may be read up to a tenth of a second late.
constexpr double kLeastGap = 0.25 - 0.12;

struct Input {
    QByteArray bytes;
    double time = 0;
};

// The terminal input a pane's stream delivered to the stand-in, in order.
QList<Input> inputsOf(const QuorlStandIn &standIn, const QString &pane)
{
    QList<Input> out;
    for (const QJsonObject &line : standIn.streamLog()) {
        const QJsonObject message = line.value("message").toObject();
        if (line.value("pane").toString() == pane && message.value("type").toString() == "terminal.input")
            out.append({QByteArray::fromBase64(message.value("bytes").toString().toLatin1()),
                        line.value("time").toDouble()});
    }
    return out;
}

struct Delivery : ::testing::Test, ScreenFixture {
    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        seedTwoWorkspaces(standIn);
        // The second pane runs a coding agent.
        QJsonObject s = standIn.state();
        QJsonArray panes = s.value("panes").toArray();
        QJsonObject p2 = panes[1].toObject();
        p2.insert("agent", "claude");
        panes[1] = p2;
        s.insert("panes", panes);
        standIn.setState(s);
    }
    void TearDown() override { windDown(); }

    // Both panes' streams are attached: the server sent their first screen.
    bool streamsOpen()
    {
        for (const char *id : {"p1", "p2"}) {
            QuorlPaneStream *stream = session->stream(QString::fromLatin1(id));
            if (!stream || !stream->isOpen() || !stream->sawFullFrame())
                return false;
        }
        return true;
    }
};

TEST_F(Delivery, aPromptReachesTheFocusedPaneAsOneBlockAndOneReturnAQuarterSecondLater)
{
    ASSERT_TRUE(startReady());
    ASSERT_TRUE(waitUntil([&] { return streamsOpen(); }));
    ComposerDelivery delivery(session.get(), view->terminals());
    QuorlPaneTerminal *p1 = view->terminals()->existingTerminal("p1");
    ASSERT_TRUE(p1);

    struct Case {
        const char *focus;
        const char *text;
        bool bracketedTerminal; // the pane's program asked for bracketed paste
        QByteArray block;
    };
    const Case cases[] = {
        // The agent's pane is bracketed whatever its terminal says; the first
        // pane in layout order is not the target while another has the focus.
        {"p2", "echo one\nmore", false, "\x1b[200~echo one\rmore\x1b[201~"},
        {"p1", "echo two", false, "echo two"},
        {"p1", "echo three", true, "\x1b[200~echo three\x1b[201~"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QString pane = QString::fromLatin1(c.focus);
        session->focusPane(pane);
        ASSERT_TRUE(waitUntil([&] { return session->focusedPaneId() == std::optional<QString>(pane); }));
        EXPECT_EQ(delivery.targetPaneId(), std::optional<QString>(pane));
        // Set the engine's mode as a program in the pane would.
        p1->view()->feed(c.bracketedTerminal ? "\x1b[?2004h" : "\x1b[?2004l");
        const qsizetype before = inputsOf(standIn, pane).size();
        // Blank text sends nothing, not even the Return.
        delivery.sendPrompt(QStringLiteral(" \n\t "));
        delivery.sendPrompt(QString::fromUtf8(c.text));
        ASSERT_TRUE(waitUntil([&] { return inputsOf(standIn, pane).size() >= before + 2; }));
        QTest::qWait(100);
        const QList<Input> inputs = inputsOf(standIn, pane).mid(before);
        ASSERT_EQ(inputs.size(), 2);
        EXPECT_EQ(inputs[0].bytes, c.block);
        EXPECT_EQ(inputs[1].bytes, QByteArray("\r"));
        EXPECT_GE(inputs[1].time - inputs[0].time, kLeastGap);
    }
}

TEST_F(Delivery, withoutPanesOrStreamsAPromptIsDroppedQuietly)
{
    make();
    ComposerDelivery delivery(session.get(), view->terminals());
    EXPECT_EQ(delivery.targetPaneId(), std::nullopt);
    delivery.sendPrompt(QStringLiteral("nowhere"));
    ComposerDelivery orphan(nullptr, nullptr);
    orphan.sendPrompt(QStringLiteral("nowhere"));
    EXPECT_FALSE(orphan.bracketedPaste(QStringLiteral("p1")));
    EXPECT_TRUE(standIn.streamLog().isEmpty());
}

TEST_F(Delivery, attachmentsOnALocalLinkLandAsNewPrivateFilesUnderSafeNames)
{
    link = std::make_shared<HostQuorlLink>(HostLink(standIn.localHost()));
    make();
    QTemporaryDir base;
    ComposerDelivery delivery(session.get(), view->terminals(), base.path());
    const QString folder = base.filePath(QStringLiteral("kestrow-uploads-%1").arg(::geteuid()));

    QTemporaryDir picked;
    const QString file = picked.filePath(QStringLiteral("my notes (v2).txt"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray bytes("line one\n\0binary\xff", 17);
    f.write(bytes);
    f.close();

    struct Case {
        std::function<QCoro::Task<Result<QString>>()> run;
        const char *suffix;
        QByteArray content;
    };
    const Case cases[] = {
        {[&] { return delivery.upload(file); }, "-my_notes__v2_.txt", bytes},
        {[&] { return delivery.uploadData(QByteArray("png"), QString()); }, "-file", QByteArray("png")},
        // The same name twice never replaces the first copy.
        {[&] { return delivery.uploadData(QByteArray("again"), QStringLiteral("a.bin")); }, "-a.bin", "again"},
        // "-a-2.bin" within the same second, "-a.bin" in the next.
        {[&] { return delivery.uploadData(QByteArray("again2"), QStringLiteral("a.bin")); }, ".bin", "again2"},
    };
    QStringList paths;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suffix);
        const Result<QString> path = runTask(c.run());
        ASSERT_TRUE(path) << path.error().message.toStdString();
        EXPECT_TRUE(path->startsWith(folder + u'/')) << path->toStdString();
        EXPECT_TRUE(path->endsWith(QString::fromLatin1(c.suffix))) << path->toStdString();
        QFile copy(*path);
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), c.content);
        EXPECT_EQ(copy.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        paths << *path;
    }
    EXPECT_NE(paths[2], paths[3]);

    // An unreadable file comes back as the error, unchanged in kind.
    const Result<QString> missing = runTask(delivery.upload(picked.filePath(QStringLiteral("gone.txt"))));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message.isEmpty());
}

TEST_F(Delivery, theScreensComposerFollowsTheSessionsModeAndWritesItBack)
{
    make();
    auto *bar = view->findChild<PromptInputBar *>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->content(), view->paneContainer());
    EXPECT_EQ(bar->mode(), TerminalInputMode::keyboard);
    session->setInputMode(TerminalInputMode::prompt);
    EXPECT_EQ(bar->mode(), TerminalInputMode::prompt);
    bar->findChild<QToolButton *>(QStringLiteral("input.prompt.close"))->click();
    EXPECT_EQ(session->inputMode(), TerminalInputMode::keyboard);
    EXPECT_TRUE(session->keyboardRequested());
    bar->findChild<QToolButton *>(QStringLiteral("input.mode.prompt"))->click();
    EXPECT_EQ(session->inputMode(), TerminalInputMode::prompt);
    EXPECT_FALSE(session->keyboardRequested());
}

} // namespace
