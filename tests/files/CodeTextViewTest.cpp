// The code view with a large file: the text reaches the editor in slices
// while the event loop keeps turning, whole and in order, and lines take
// their gutter format as they come into view.
#include "files/CodeTextView.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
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
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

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
