// The workspace composer on a real X display over the real test host with
// the quorl stand-in, driven with xdotool: a prompt with two attachments
// reaches the focused pane as one block naming both uploads, its Return a
// quarter second later, and the files are on the host byte for byte.
// Screenshots go to $KESTROW_SCREENSHOT_DIR when it is set.
#include "ScreenTestSupport.h"

#include "ssh/HostQuorlLink.h"
#include "LiveHostSupport.h"
#include "support/TestHostLogin.h"
#include "terminal/ComposerTextField.h"
#include "terminal/PromptData.h"
#include "terminal/PromptInputBar.h"
#include "testhost/TestHost.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Kind = QuorlSession::Phase::Kind;

namespace {

bool xdotool(const QStringList &args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

bool clickOn(QWidget *w)
{
    const QPoint at = w->mapToGlobal(w->rect().center());
    return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}) && xdotool({"click", "1"});
}

void screenshot(const QString &name)
{
    drainFor(std::chrono::milliseconds(300));
    const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QProcess::execute(QStringLiteral("import"), {"-window", "root", QDir(dir).filePath(name + ".png")});
}

struct Input {
    QByteArray bytes;
    double time = 0;
};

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

struct ComposerOnScreen : ::testing::Test, ScreenFixture {
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "xdotool is not installed";
    }
    void TearDown() override { windDown(); }
};

TEST_F(ComposerOnScreen, aPromptWithTwoAttachmentsReachesTheFocusedPaneOverSsh)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    LiveQuorlHost live;
    const auto failed = live.start();
    ASSERT_FALSE(failed) << *failed;
    link = live.link;
    timings.attachDeadline = std::chrono::seconds(60);

    make();
    view->move(0, 0);
    view->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == view.get(); }, std::chrono::seconds(10)));
    session->start();
    ASSERT_TRUE(waitUntil([&] { return session->phase().kind != Kind::loading; }, std::chrono::seconds(90)));
    ASSERT_EQ(session->phase().kind, Kind::ready) << session->phase().errorText.toStdString();
    ASSERT_TRUE(waitUntil([&] { return showsPanes({"p1", "p2"}); }));
    QuorlPaneTerminal *p1 = view->terminals()->existingTerminal("p1");
    ASSERT_TRUE(p1);
    ASSERT_TRUE(waitUntil([&] { return screenText(*p1).contains("\n$"); })) << screenText(*p1).toStdString();
    ASSERT_EQ(session->focusedPaneId(), std::optional<QString>("p1"));

    // Two files of bytes that survive no text conversion.
    QTemporaryDir local;
    QByteArray first;
    for (int i = 0; i < 256 * 300; ++i)
        first.append(char(i * 7 % 256));
    const QByteArray second("\0\r\n\x1b[201~ tail\xff", 16);
    const QString firstPath = local.filePath(QStringLiteral("data dump.bin"));
    const QString secondPath = local.filePath(QStringLiteral("notes.txt"));
    for (const auto &[path, bytes] : {std::pair{firstPath, first}, std::pair{secondPath, second}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    auto *bar = view->findChild<PromptInputBar *>();
    ASSERT_TRUE(bar);
    QToolButton *prompt = bar->findChild<QToolButton *>(QStringLiteral("input.mode.prompt"));
    ASSERT_TRUE(clickOn(prompt));
    ASSERT_TRUE(waitUntil([&] { return session->inputMode() == TerminalInputMode::prompt; }));
    ASSERT_TRUE(waitUntil([&] { return bar->field()->fieldHasFocus(); }, std::chrono::seconds(10)));
    bar->addFiles(QStringList{firstPath, secondPath});
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "review these"}));
    ASSERT_TRUE(xdotool({"key", "shift+Return"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "please"}));
    ASSERT_TRUE(waitUntil([&] { return bar->text() == QStringLiteral("review these\nplease"); }))
        << bar->text().toStdString();
    // Return alone neither sends nor breaks the line.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    drainFor(std::chrono::milliseconds(200));
    EXPECT_EQ(bar->text(), QStringLiteral("review these\nplease"));
    screenshot(QStringLiteral("composer-workspace-open"));

    const qsizetype before = inputsOf(*live.remote, "p1").size();
    const bool bracketed = p1->view()->core()->bracketedPaste();
    ASSERT_TRUE(xdotool({"key", "ctrl+Return"}));
    ASSERT_TRUE(waitUntil([&] { return inputsOf(*live.remote, "p1").size() >= before + 2; }, std::chrono::seconds(60)));
    drainFor(std::chrono::milliseconds(300));
    const QList<Input> inputs = inputsOf(*live.remote, "p1").mid(before);
    ASSERT_EQ(inputs.size(), 2);
    EXPECT_EQ(inputs[1].bytes, QByteArray("\r"));
    // Stamped by the stand-in's server after SSH and a relay: some ms of
    // their jitter are allowed; the stream itself waits the full 0.25 s.
    EXPECT_GE(inputs[1].time - inputs[0].time, 0.25 - 0.05);
    std::fprintf(stderr, "the Return came %.3f s after the block\n", inputs[1].time - inputs[0].time);

    // The block is the text and both remote paths, bracketed as the pane asks.
    QByteArray block = inputs[0].bytes;
    if (bracketed) {
        ASSERT_TRUE(block.startsWith("\x1b[200~") && block.endsWith("\x1b[201~")) << block.toStdString();
        block = block.mid(6, block.size() - 12);
    }
    EXPECT_FALSE(block.contains('\x1b')) << block.toStdString();
    const QList<QByteArray> words = block.split(' ');
    ASSERT_EQ(words.size(), 4) << block.toStdString();
    EXPECT_EQ(words[0] + ' ' + words[1], QByteArray("review these\rplease"));
    EXPECT_TRUE(words[2].endsWith("-data_dump.bin")) << words[2].toStdString();
    EXPECT_TRUE(words[3].endsWith("-notes.txt")) << words[3].toStdString();
    for (const auto &[path, bytes] : {std::pair{words[2], first}, std::pair{words[3], second}}) {
        QFile copy(QString::fromUtf8(path));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(copy.readAll(), bytes) << path.toStdString();
        copy.remove();
    }
    EXPECT_EQ(bar->text(), QString());
    EXPECT_TRUE(bar->attachments().isEmpty());
    screenshot(QStringLiteral("composer-workspace-sent"));

    view.reset();
    session.reset();
    drainFor(std::chrono::milliseconds(500));
}

} // namespace
