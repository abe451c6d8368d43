#include "quorl/QuorlPaneStream.h"
#include "quorl/QuorlStreamProtocol.h"

#include "support/AsyncTest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

QByteArray frameLine(const QByteArray &bytes, std::optional<bool> full = std::nullopt)
{
    QByteArray line = "{\"type\":\"terminal.frame\",\"seq\":1,\"bytes\":\"" + bytes.toBase64() + "\"";
    if (full)
        line += *full ? ",\"full\":true" : ",\"full\":false";
    return line + "}\n";
}

// --- line cutting ---------------------------------------------------------------

QList<QByteArray> cutInto(const QList<QByteArray> &chunks)
{
    QuorlLineCutter cutter;
    QList<QByteArray> lines;
    for (const QByteArray &c : chunks)
        cutter.feed(c, [&](QByteArrayView line) { lines.append(line.toByteArray()); });
    return lines;
}

TEST(QuorlLineCutting, givesTheSameLinesWhereverTheInputIsSplit)
{
    const QByteArray inputs[] = {
        "{\"a\":1}\n{\"b\":2}\n",
        "\n\n{\"a\":1}\r\n\n{\"b\":2}\npartial",
        frameLine(QByteArray(300, 'x'), true) + frameLine("hi") + "{\"type\":\"terminal.closed\"}\n",
        "no line feed at all",
        "\n",
    };
    for (const QByteArray &input : inputs) {
        const QList<QByteArray> whole = cutInto({input});
        for (qsizetype i = 0; i <= input.size(); ++i) {
            ASSERT_EQ(cutInto({input.left(i), input.mid(i)}), whole) << "split at " << i;
            for (qsizetype j = i; j <= input.size(); j += 7)
                ASSERT_EQ(cutInto({input.left(i), input.mid(i, j - i), input.mid(j)}), whole) << i << "," << j;
        }
        // One byte at a time.
        QList<QByteArray> bytes;
        for (char c : input)
            bytes.append(QByteArray(1, c));
        EXPECT_EQ(cutInto(bytes), whole);
    }
}

TEST(QuorlLineCutting, keepsCarriageReturnsAndSkipsEmptyLines)
{
    EXPECT_EQ(cutInto({"a\r\n\nb\n"}), (QList<QByteArray>{"a\r", "b"}));
}

TEST(QuorlLineCutting, holdsOnlyThePartialLine)
{
    QuorlLineCutter cutter;
    int n = 0;
    for (int i = 0; i < 1000; ++i)
        cutter.feed("line\n", [&](QByteArrayView) { ++n; });
    cutter.feed("tail", [&](QByteArrayView) { ++n; });
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(cutter.pendingSize(), 4);
}

// --- messages -------------------------------------------------------------------

TEST(QuorlStreamMessages, areCompactWithTypeFirst)
{
    EXPECT_EQ(QuorlStreamMessage::input("echo hi\r"), "{\"type\":\"terminal.input\",\"bytes\":\"ZWNobyBoaQ0=\"}");
    EXPECT_EQ(QuorlStreamMessage::resize(120, 40), "{\"type\":\"terminal.resize\",\"cols\":120,\"rows\":40}");
    EXPECT_EQ(QuorlStreamMessage::scroll(false, 100000),
              "{\"type\":\"terminal.scroll\",\"direction\":\"down\",\"lines\":65535}");
    EXPECT_EQ(QuorlStreamMessage::scroll(true, 3), "{\"type\":\"terminal.scroll\",\"direction\":\"up\",\"lines\":3}");
    EXPECT_EQ(QuorlStreamMessage::release(), "{\"type\":\"terminal.release\"}");
}

TEST(QuorlStreamLines, readFramesStrictlyAndIgnoreTheRest)
{
    struct Row {
        QByteArray line;
        QuorlStreamEvent::Kind kind;
        QByteArray bytes;
        bool full;
    };
    using K = QuorlStreamEvent::Kind;
    const Row rows[] = {
        {frameLine("abc", true).chopped(1), K::frame, "abc", true},
        {frameLine("abc").chopped(1), K::frame, "abc", false},
        {frameLine("").chopped(1), K::frame, "", false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YWJj\"}\r", K::frame, "abc", false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YWJ\"}", K::ignored, {}, false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YW=j\"}", K::ignored, {}, false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YWJj\\n\"}", K::ignored, {}, false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"=\xc3\xa9==\"}", K::ignored, {}, false},
        {"{\"type\":\"terminal.frame\"}", K::ignored, {}, false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YWJj\",\"full\":\"yes\"}", K::ignored, {}, false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YWJj\",\"seq\":1.5}", K::ignored, {}, false},
        {"{\"type\":7}", K::ignored, {}, false},
        {"[\"terminal.frame\"]", K::ignored, {}, false},
        {"not json", K::ignored, {}, false},
        {"{\"type\":\"terminal.other\"}", K::ignored, {}, false},
        {"{\"type\":\"terminal.closed\"}", K::closed, {}, false},
        // Outside the fast reader: escapes, fractions, a byte-order mark, duplicates.
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YW\\/j\"}", K::frame, "ao\xe3", false},
        {"{\"type\":\"terminal\\u002eframe\",\"bytes\":\"YWJj\"}", K::frame, "abc", false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YWJj\",\"seq\":2.0}", K::frame, "abc", false},
        {"\xef\xbb\xbf{\"type\":\"terminal.frame\",\"bytes\":\"YWJj\"}", K::frame, "abc", false},
        {"{\"type\":\"terminal.frame\",\"bytes\":1,\"bytes\":\"YWJj\",\"full\":false,\"full\":true}", K::frame,
         "abc", true},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YWJj\",\"x\":[{\"y\":[null,-0,true]}]}", K::frame, "abc", false},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"YWJj\"} x", K::ignored, {}, false},
    };
    for (const Row &row : rows) {
        const QuorlStreamEvent e = readStreamLine(row.line);
        const QuorlStreamEvent q = readStreamLineWithQt(row.line);
        EXPECT_EQ(q.kind, e.kind) << row.line.constData();
        EXPECT_EQ(q.bytes, e.bytes) << row.line.constData();
        EXPECT_EQ(e.kind, row.kind) << row.line.constData();
        EXPECT_EQ(e.bytes, row.bytes) << row.line.constData();
        EXPECT_EQ(e.full, row.full) << row.line.constData();
    }
    EXPECT_EQ(readStreamLine("{\"type\":\"terminal.closed\",\"reason\":7}").reason, std::nullopt);
    EXPECT_EQ(readStreamLine("{\"type\":\"terminal.closed\",\"reason\":\"x\"}").reason, "x");
}

TEST(StrictBase64, matchesQtOnValidTextAndRefusesTheRest)
{
    for (int n = 0; n < 70; ++n) {
        QByteArray data;
        for (int i = 0; i < n; ++i)
            data.append(char((i * 37 + n) & 0xff));
        EXPECT_EQ(decodeBase64Strict(data.toBase64()), data);
    }
    for (const char *bad : {"A", "AB", "ABC", "A===", "====", "AB=C", "AB C", "ABC\n", "AB-_", "AB==AB=="})
        EXPECT_EQ(decodeBase64Strict(QByteArray(bad)), std::nullopt) << bad;
}

// --- the stream's own rules, with a recording link ---------------------------------

class RecordingRun : public QuorlDuplexRun
{
public:
    QByteArray written;
    QList<qint64> writtenAtNs; // a steady clock, one entry per write
    bool closed = false;
    void write(const QByteArray &bytes) override
    {
        written += bytes;
        writtenAtNs.append(clock.nsecsElapsed());
    }
    QElapsedTimer clock = [] { QElapsedTimer t; t.start(); return t; }();
    void close() override { closed = true; }
};

class RecordingLink : public QuorlLink
{
public:
    QList<QPointer<RecordingRun>> runs;
    QStringList commands;
    Kind kind() const override { return Kind::local; }
    QCoro::Task<Result<QString>> run(const QString &) override { co_return QString(); }
    QCoro::Task<Result<QuorlExecResult>> exec(const QString &, qint64) override { co_return QuorlExecResult{}; }
    QuorlDuplexRun *duplex(const QString &command) override
    {
        commands.append(command);
        auto *r = new RecordingRun;
        runs.append(r);
        return r;
    }
};

struct StreamFixture : ::testing::Test {
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    QuorlPaneStream stream{"p1", link, 80, 24,
                           [](int c, int r) { return QStringLiteral("attach %1x%2").arg(c).arg(r); }};
    RecordingRun *run() { return link->runs.isEmpty() ? nullptr : link->runs.last().data(); }
    void open()
    {
        stream.start();
        Q_EMIT run()->started();
    }
    ~StreamFixture() override { qDeleteAll(link->runs); }
};

TEST_F(StreamFixture, holdsOutputUntilTheViewAttachesAndDropsTheOldestBeyondTheLimit)
{
    for (int i = 0; i < 6; ++i)
        stream.ingest(frameLine(QByteArray(100000, char('a' + i))));
    EXPECT_EQ(stream.pending().size(), 5);
    EXPECT_EQ(stream.pendingBytes(), 500000);
    EXPECT_EQ(stream.pending().first().front(), 'b');
    QByteArray seen;
    stream.onData = [&](const QByteArray &b) { seen += b; };
    stream.flushPending();
    EXPECT_EQ(seen.size(), 500000);
    EXPECT_EQ(stream.pendingBytes(), 0);

    QuorlPaneStream other("p2", link, 80, 24, [](int, int) { return QString(); });
    other.ingest(frameLine(QByteArray(700000, 'z')));
    EXPECT_EQ(other.pendingBytes(), 700000);
}

TEST(QuorlLineCutting, refusesALineLongerThanItsLimitAndHoldsNothingOfIt)
{
    struct Case {
        QList<QByteArray> chunks;
        bool accepted;
        QList<QByteArray> lines;
    };
    const Case cases[] = {
        {{"12345678\n"}, true, {"12345678"}},                       // at the limit, in one chunk
        {{"1234", "5678", "\nab"}, true, {"12345678"}},              // at the limit, in pieces
        {{"123456789\n"}, false, {}},                                // one past it, complete
        {{"ok\n12345", "6789"}, false, {"ok"}},                      // one past it, still open
        {{"ok\n", "123456789\nlater\n"}, false, {"ok"}},           // nothing after it in the chunk
    };
    for (const Case &c : cases) {
        QuorlLineCutter cutter(8);
        QList<QByteArray> lines;
        bool accepted = true;
        for (const QByteArray &chunk : c.chunks)
            accepted = accepted && cutter.feed(chunk, [&](QByteArrayView l) { lines.append(l.toByteArray()); });
        EXPECT_EQ(accepted, c.accepted) << c.chunks.join('|').constData();
        EXPECT_EQ(lines, c.lines) << c.chunks.join('|').constData();
        if (!accepted) {
            EXPECT_EQ(cutter.pendingSize(), 0);
        }
    }
}

TEST_F(StreamFixture, takesALineOf16MiBAndEndsTheStreamOnALongerOne)
{
    open();
    const qsizetype limit = qsizetype(16) * 1024 * 1024;
    // A frame line of exactly 16 MiB is delivered whole.
    const QByteArray head = "{\"type\":\"terminal.frame\",\"bytes\":\"";
    const QByteArray tail = "\"}";
    const qsizetype base64Size = (limit - head.size() - tail.size()) / 4 * 4;
    QByteArray line = head + QByteArray(base64Size, 'A') + tail;
    line.append(QByteArray(limit - line.size(), ' ')); // JSON white space up to the limit
    ASSERT_EQ(line.size(), limit);
    QByteArray seen;
    stream.onData = [&](const QByteArray &b) { seen += b; };
    for (qsizetype at = 0; at < line.size(); at += 1 << 20)
        stream.ingest(QByteArrayView(line).sliced(at, std::min<qsizetype>(1 << 20, line.size() - at)));
    stream.ingest("\n");
    EXPECT_EQ(seen.size(), base64Size / 4 * 3);
    EXPECT_TRUE(stream.isOpen());

    // A line that goes on past 16 MiB ends the stream with a clear reason.
    std::optional<QString> reason;
    stream.onClosed = [&](const std::optional<QString> &r) { reason = r; };
    const QByteArray endless(1 << 20, 'x');
    for (int i = 0; i <= 16 && stream.isRunning(); ++i)
        stream.ingest(endless);
    EXPECT_FALSE(stream.isRunning());
    EXPECT_FALSE(stream.isOpen());
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->contains("16 MiB")) << reason->toStdString();
    EXPECT_EQ(stream.lastError(), reason);
    EXPECT_TRUE(run() == nullptr || run()->closed);
}

TEST_F(StreamFixture, reportsFramesAndOnlyFullOnesMarkTheFirstPicture)
{
    QList<bool> frames;
    stream.onFrame = [&](bool full) { frames.append(full); };
    stream.ingest(frameLine("a"));
    EXPECT_FALSE(stream.sawFullFrame());
    stream.ingest("{\"type\":\"terminal.frame\",\"bytes\":\"!!\"}\n");
    stream.ingest(frameLine("b", true));
    EXPECT_TRUE(stream.sawFullFrame());
    EXPECT_EQ(frames, (QList<bool>{false, true}));
}

TEST_F(StreamFixture, endsWithTheReasonOrTheDefaultSentence)
{
    open();
    QList<std::optional<QString>> closes;
    stream.onClosed = [&](const std::optional<QString> &r) { closes.append(r); };
    stream.ingest("{\"type\":\"terminal.closed\",\"reason\":\"\"}\n");
    EXPECT_EQ(stream.lastError(), "The pane stream ended.");
    ASSERT_EQ(closes.size(), 1);
    EXPECT_EQ(closes[0], QString(""));
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(stream.isRunning());

    stream.restart();
    EXPECT_EQ(stream.lastError(), std::nullopt);
    Q_EMIT run()->started();
    stream.ingest("{\"type\":\"terminal.closed\",\"reason\":\"This pane was taken over by another client.\"}\n");
    EXPECT_TRUE(stream.wasTakenOver());
}

TEST_F(StreamFixture, closeQueuesTheReleaseLastAndIgnoresTheLateEnd)
{
    open();
    int closes = 0;
    stream.onClosed = [&](const std::optional<QString> &) { ++closes; };
    stream.send("ls\r");
    stream.send({});
    RecordingRun *r = run();
    stream.close();
    EXPECT_TRUE(r->written.endsWith("{\"type\":\"terminal.release\"}\n"));
    EXPECT_TRUE(r->written.startsWith("{\"type\":\"terminal.input\",\"bytes\":\"bHMN\"}\n"));
    EXPECT_TRUE(r->closed);
    Q_EMIT r->ended(QStringLiteral("exited with code 1"));
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(stream.lastError(), std::nullopt);
    stream.send("x");
    EXPECT_FALSE(r->written.contains("eA=="));
}

TEST_F(StreamFixture, aDroppedRunCannotEndTheNextOne)
{
    stream.start();
    RecordingRun *first = run();
    stream.close();
    stream.updateSize(100, 30);
    ASSERT_NE(run(), first);
    EXPECT_EQ(link->commands.last(), "attach 100x30");
    Q_EMIT first->ended(std::nullopt);
    EXPECT_TRUE(stream.isRunning());
}

TEST_F(StreamFixture, sizeReportsStartAnIdleStreamAndCoalesceWhileRunning)
{
    stream.setResizeDebounce(std::chrono::milliseconds(30));
    int attachedRows = 0;
    stream.onAttachStarted = [&](int rows) { attachedRows = rows; };
    stream.updateSize(19, 40);
    stream.updateSize(80, 3);
    EXPECT_FALSE(stream.isRunning());
    stream.updateSize(80, 24);
    EXPECT_TRUE(stream.isRunning());
    EXPECT_EQ(attachedRows, 24);
    Q_EMIT run()->started();

    std::optional<std::pair<int, int>> rowsChange;
    stream.onResizeSent = [&](int o, int n) { rowsChange = std::make_pair(o, n); };
    stream.updateSize(100, 30);
    stream.updateSize(120, 30);
    stream.updateSize(120, 40);
    ASSERT_TRUE(test::waitUntil([&] { return rowsChange.has_value(); }));
    EXPECT_EQ(run()->written, "{\"type\":\"terminal.resize\",\"cols\":120,\"rows\":40}\n");
    EXPECT_EQ(*rowsChange, std::make_pair(24, 40));

    stream.updateSize(120, 40);
    QTest::qWait(60);
    EXPECT_EQ(run()->written.count("terminal.resize"), 1);
}

TEST_F(StreamFixture, aSequenceHoldsTheQueueForItsDelay)
{
    open();
    stream.sendSequence("paste", std::chrono::milliseconds(20), "\r");
    stream.send("after");
    EXPECT_EQ(run()->written, QuorlStreamMessage::input("paste") + "\n");
    ASSERT_TRUE(test::waitUntil([&] { return run()->written.contains(QuorlStreamMessage::input("after")); }));
    EXPECT_EQ(run()->written, QuorlStreamMessage::input("paste") + "\n" + QuorlStreamMessage::input("\r") + "\n"
                                  + QuorlStreamMessage::input("after") + "\n");
}

TEST_F(StreamFixture, theSecondHalfOfASequenceNeverComesBeforeItsDelay)
{
    // A prompt's Return must not overtake the pasted block; a coarse timer
    // could fire 5 % early. Several in a row, as a user sending prompts.
    open();
    constexpr int kSequences = 4;
    const std::chrono::milliseconds delay(250);
    for (int i = 0; i < kSequences; ++i)
        stream.sendSequence("prompt", delay, "\r");
    ASSERT_TRUE(test::waitUntil([&] { return run()->writtenAtNs.size() == 2 * kSequences; }, std::chrono::seconds(20)));
    for (int i = 0; i < kSequences; ++i) {
        const qint64 gapNs = run()->writtenAtNs[2 * i + 1] - run()->writtenAtNs[2 * i];
        EXPECT_GE(gapNs, std::chrono::nanoseconds(delay).count()) << "sequence " << i;
    }
}

} // namespace
