// The code view with a large file: the text reaches the editor in slices
// while the event loop keeps turning, whole and in order, and lines take
// their gutter format as they come into view.
#include "files/CodeTextView.h"
#include "files/FindBar.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

using namespace kestrow;
using namespace kestrow::files;

namespace {

// The longest time the event loop went without running a 1 ms timer.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.elapsed());
            m_clock.restart();
        });
        m_clock.start();
        m_timer.start(1);
    }
    qint64 longest() const { return std::max(m_longest, m_clock.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

FetchedFile writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    return FetchedFile{QStringLiteral("/remote/") + name, path, bytes.size(), FileKind::text(std::nullopt), 0,
                       std::nullopt};
}

QByteArray manyLines(int count)
{
    QByteArray out;
    for (int n = 1; n <= count; ++n)
        out += "entry " + QByteArray::number(n) + " of the log, with some words after it to fill the line\n";
    return out;
}

// Shows the view at a size; true once it is on screen.
bool shown(CodeTextView &view, QSize size)
{
    view.resize(size);
    view.show();
    view.activateWindow(); // the find keys are the window's shortcuts
    return QTest::qWaitForWindowExposed(&view) && QTest::qWaitForWindowActive(&view);
}

bool hasGutterFormat(const QTextBlock &block)
{
    return block.isValid() && !block.layout()->formats().isEmpty() && block.layout()->formats().first().start == 0;
}

} // namespace

TEST(CodeTextView, ShowsALargeFileWithoutHoldingUpTheEventLoop)
{
    QTemporaryDir dir;
    const int lines = 200000; // about 16 MB
    const FetchedFile file = writeFile(dir, QStringLiteral("big.log"), manyLines(lines));
    CodeTextView view;
    ASSERT_TRUE(shown(view, QSize(800, 600)));

    QElapsedTimer clock;
    clock.start();
    StallProbe probe;
    view.setFile(file, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isRendered(); }, 120000));
    const qint64 shown = clock.elapsed();
    // The first screen is there before the rest of the text.
    EXPECT_TRUE(view.textView()->document()->firstBlock().text().endsWith(QStringLiteral("entry 1 of the log, with some words after it to fill the line")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isComplete() && view.isFullyHighlighted(); }, 300000));
    const qint64 feeding = clock.elapsed() - shown;
    // Handing the text over in one piece stalls the loop for all of it; in
    // slices no turn takes more than a small part of the whole (whatever the
    // machine's speed or load).
    EXPECT_LT(probe.longest(), std::max<qint64>(feeding / 4, 1)) << "feeding took " << feeding << " ms";
    EXPECT_LT(probe.longest(), 1000);

    // Whole and in order, each line with its number.
    QTextDocument *doc = view.textView()->document();
    EXPECT_EQ(doc->blockCount(), lines + 1);
    EXPECT_EQ(doc->findBlockByNumber(lines - 1).text(),
              QStringLiteral("%1  entry %1 of the log, with some words after it to fill the line").arg(lines));
    // Lines in view carry the gutter's format, at the top and at the end.
    EXPECT_TRUE(hasGutterFormat(doc->firstBlock()));
    view.textView()->verticalScrollBar()->setValue(view.textView()->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    EXPECT_TRUE(hasGutterFormat(view.textView()->cursorForPosition(QPoint(5, 5)).block()));
    EXPECT_TRUE(hasGutterFormat(doc->findBlockByNumber(lines - 1)));
    // Lines never shown carry none yet.
    EXPECT_FALSE(hasGutterFormat(doc->findBlockByNumber(lines / 2)));
}

namespace {

// A shown view, and a large file and a small one to give it in turn.
struct BigThenSmall {
    QTemporaryDir dir;
    FetchedFile big;
    FetchedFile small;
    CodeTextView view;
    explicit BigThenSmall(int bigLines)
        : big(writeFile(dir, QStringLiteral("big.log"), manyLines(bigLines)))
        , small(writeFile(dir, QStringLiteral("small.txt"), "one\ntwo\n"))
    {
        view.resize(800, 600);
        view.show();
    }
};

} // namespace

TEST(CodeTextView, AnotherFileStopsTheFeedingOfTheOneBefore)
{
    BigThenSmall files(100000);
    CodeTextView &view = files.view;
    const FetchedFile &big = files.big, &small = files.small;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setFile(big, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isRendered(); }, 120000));
    ASSERT_FALSE(view.isComplete());
    view.setFile(small, QStringLiteral("plaintext"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isRendered() && view.isFullyHighlighted(); }, 120000));
    // Turns enough for any slice of the big file still queued.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(view.text(), QStringLiteral("1  one\n2  two\n"));
    // A screen reader names the text after the file shown now.
    EXPECT_EQ(view.textView()->accessibleName(), QStringLiteral("Contents of ") + small.remotePath.section('/', -1));
}


// Another file after a large one: the large text leaves the editor a slice at
// a time, as it came, so no turn of the event loop takes more than a small
// part of its going. Cleared in one piece, the whole of it was one turn.
TEST(CodeTextView, AnotherFileAfterALargeOneLeavesTheEventLoopItsTurns)
{
    BigThenSmall files(300000); // about 24 MB
    CodeTextView &view = files.view;
    const FetchedFile &big = files.big, &small = files.small;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setFile(big, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isComplete(); }, 300000));

    const QPointer<QTextDocument> old = view.textView()->document();
    QElapsedTimer clock;
    clock.start();
    StallProbe probe;
    view.setFile(small, QStringLiteral("plaintext"));
    // The old text is gone once its document is (or, kept, holds no more
    // than the new text's lines).
    ASSERT_TRUE(QTest::qWaitFor([&] { return !old || old->blockCount() <= 3; }, 120000));
    const qint64 going = clock.elapsed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isRendered() && view.isFullyHighlighted(); }, 120000));
    EXPECT_LT(probe.longest(), std::max<qint64>(going / 4, 1)) << "the old text took " << going << " ms to go";
    EXPECT_EQ(view.text(), QStringLiteral("1  one\n2  two\n"));
    EXPECT_EQ(view.textView()->document()->blockCount(), 3);
}

// Find: the number labels are not the file's text, case is ignored unless
// asked for, and the count stops at the most matches kept.
TEST(CodeFind, MatchesTheFilesTextOutsideTheLineNumbers)
{
    const QString text = QStringLiteral("1  Alpha beta\n2  alpha 2  x\n3  ALPHA\n");
    struct Case {
        const char *query;
        Qt::CaseSensitivity cs;
        qsizetype most;
        QList<qsizetype> starts;
        bool cut;
    };
    const Case cases[] = {
        {"alpha", Qt::CaseInsensitive, 10, {3, 17, 31}, false},
        {"alpha", Qt::CaseSensitive, 10, {17}, false},
        {"2  ", Qt::CaseInsensitive, 10, {23}, false}, // the label "2  " is left out, the text's is found
        {"1  alpha", Qt::CaseInsensitive, 10, {}, false},
        {"alpha", Qt::CaseInsensitive, 2, {3, 17}, true},
        {"", Qt::CaseInsensitive, 10, {}, false},
    };
    for (const Case &c : cases) {
        const TextMatches found = findInText(text, QString::fromUtf8(c.query), c.cs, 3, c.most);
        EXPECT_EQ(found.starts, c.starts) << c.query;
        EXPECT_EQ(found.cut, c.cut) << c.query;
    }
}

TEST(CodeFind, CtrlFFindsInA52MegabyteLogWithoutHoldingUpTheWindow)
{
    QTemporaryDir dir;
    const int lines = 650000; // about 52 MB
    const FetchedFile file = writeFile(dir, QStringLiteral("big.log"), manyLines(lines));
    CodeTextView view;
    ASSERT_TRUE(shown(view, QSize(800, 600)));
    view.setFile(file, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isRendered(); }, 120000));

    view.textView()->setFocus();
    QTest::keyClick(view.textView(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(view.findBar()->isVisible());
    ASSERT_TRUE(view.findBar()->field()->hasFocus());

    StallProbe probe;
    QTest::keyClicks(view.findBar()->field(), QStringLiteral("ENTRY 640000 OF"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isSearching() && view.matchCount() == 1; }, 120000));
    EXPECT_LT(probe.longest(), 1000) << "the search ran on the window's thread";
    auto *count = view.findBar()->findChild<QLabel *>(QStringLiteral("quorl.fileviewer.find.count"));
    EXPECT_EQ(count->text(), QStringLiteral("1 of 1"));
    // Selected once the feeding reaches it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.textView()->textCursor().selectedText() == "entry 640000 of"; },
                                300000));

    // Case matters once asked for.
    view.findBar()->findChild<QCheckBox *>(QStringLiteral("quorl.fileviewer.find.case"))->setChecked(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isSearching(); }, 120000));
    EXPECT_EQ(view.matchCount(), 0);
    EXPECT_EQ(count->text(), QStringLiteral("No matches"));
    QTest::keyClick(view.findBar()->field(), Qt::Key_Escape);
    EXPECT_FALSE(view.findBar()->isVisible());
}

TEST(CodeFind, NextAndPreviousWalkTheMatchesAndWrapAround)
{
    QTemporaryDir dir;
    const FetchedFile file = writeFile(dir, QStringLiteral("small.txt"), "red\ngreen\nred\nblue\nred\n");
    CodeTextView view;
    ASSERT_TRUE(shown(view, QSize(600, 400)));
    view.setFile(file, QStringLiteral("plaintext"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isComplete(); }, 60000));
    QTest::keyClick(view.textView(), Qt::Key_F, Qt::ControlModifier);
    view.findBar()->field()->setText(QStringLiteral("red"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isSearching() && view.matchCount() == 3; }, 60000));
    auto line = [&] { return view.textView()->textCursor().block().blockNumber(); };
    EXPECT_EQ(view.currentMatch(), 0);
    EXPECT_EQ(line(), 0);
    QTest::keyClick(view.findBar()->field(), Qt::Key_Return);
    EXPECT_EQ(line(), 2);
    view.textView()->setFocus();
    QTest::keyClick(view.textView(), Qt::Key_F3);
    EXPECT_EQ(line(), 4);
    QTest::keyClick(view.findBar()->field(), Qt::Key_Return);
    EXPECT_EQ(line(), 0) << "past the last match, back to the first";
    QTest::keyClick(view.findBar()->field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(line(), 4);
    EXPECT_EQ(view.findBar()->findChild<QLabel *>(QStringLiteral("quorl.fileviewer.find.count"))->text(),
              QStringLiteral("3 of 3"));
}
