// Keystroke to echo on screen through the whole stack: a key pressed through
// the X server (XTest) into a pane's terminal view, out as "terminal.input"
// on the pane stream, over our SSH client to the test host's sshd, into the
// quorl stand-in and its pane's shell, and back as a frame, through the
// engine, until the paint that shows the echoed character has completed and
// the X server has it. Beside it, in the same run on the same host:
// - the same pane stream driven by the OpenSSH client into a minimal Qt
//   widget: keys through the X server into it, the frames decoded and one
//   line of text painted, timed as ours is. This is the goal's reference
//   (median and 99th percentile both at most 1.2 times it): the same path,
//   key to pixels, with our SSH client and terminal replaced by the OpenSSH
//   client and the least a widget can do;
// - OpenSSH's channel echo: `ssh -tt` to a login shell, one byte written,
//   read until its echo comes back;
// - the same pane stream driven by the OpenSSH client alone (`ssh … quorl
//   terminal session control`, JSON in and out): what the stand-in's own
//   hops cost. It takes no key from the X server and paints nothing, which
//   no window can leave out, so it is printed beside ours, not held as the
//   goal.
// Each measured key is also timed to the moment the stand-in's server got
// its input (its stream log), splitting ours and the OpenSSH stream's into
// the way there and the way back.
// Rounds alternate between them so load from elsewhere weighs on all.
#include "EchoProbe.h"

#include <QApplication>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QPainter>
#include <QSocketNotifier>

using namespace kestrow;
using namespace kestrow::bench;

namespace {

// Waits out the rest of the gap after a reference's last key.
void paceAfter(PipeProcess &ssh, Clock::time_point lastKey)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastKey + kKeyGap - Clock::now());
    if (left.count() > 0)
        ssh.drain(left);
}

// OpenSSH's echo: one byte to a login shell over `ssh -tt`, read back.
bool measureSshTty(PipeProcess &ssh, int count, std::vector<double> *out)
{
    Clock::time_point lastKey;
    for (int i = 0; i < count; ++i) {
        const char c = char('a' + i % 26);
        paceAfter(ssh, lastKey);
        ssh.drain(std::chrono::milliseconds(0));
        const auto t0 = lastKey = Clock::now();
        ssh.write(QByteArray(1, c));
        if (!ssh.readUntil([c](const QByteArray &b) { return b.contains(c); }, std::chrono::seconds(10)))
            return false;
        if (out)
            out->push_back(ms(Clock::now() - t0));
        paceAfter(ssh, lastKey);
        ssh.drain(std::chrono::milliseconds(0));
        lastKey = Clock::now();
        ssh.write(QByteArray(1, '\x7f'));
        if (!ssh.readUntil([](const QByteArray &b) { return b.contains('\b'); }, std::chrono::seconds(10)))
            return false;
    }
    return true;
}

// The terminal bytes of the complete frame lines in `buffer`.
QByteArray frameBytes(const QByteArray &buffer)
{
    QByteArray bytes;
    for (const QByteArray &line : buffer.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("type").toString() == QLatin1String("terminal.frame"))
            bytes += QByteArray::fromBase64(o.value("bytes").toString().toLatin1());
    }
    return bytes;
}

QByteArray inputLine(char c)
{
    return R"({"type":"terminal.input","bytes":")" + QByteArray(1, c).toBase64() + "\"}\n";
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The stand-in's pane stream over the OpenSSH client: JSON in, frames out.
// `sentAt` (optional) gets the wall-clock time each measured key was written.
bool measureSshStream(PipeProcess &ssh, int count, std::vector<double> *out, std::vector<double> *sentAt = nullptr)
{
    Clock::time_point lastKey;
    for (int i = 0; i < count; ++i) {
        const char c = char('a' + i % 26);
        paceAfter(ssh, lastKey);
        ssh.drain(std::chrono::milliseconds(0));
        const double wall = wallSeconds();
        const auto t0 = lastKey = Clock::now();
        ssh.write(inputLine(c));
        if (!ssh.readUntil([c](const QByteArray &b) { return frameBytes(b).contains(c); }, std::chrono::seconds(10)))
            return false;
        if (out)
            out->push_back(ms(Clock::now() - t0));
        if (out && sentAt)
            sentAt->push_back(wall);
        paceAfter(ssh, lastKey);
        ssh.drain(std::chrono::milliseconds(0));
        lastKey = Clock::now();
        ssh.write(inputLine('\x7f'));
        if (!ssh.readUntil([](const QByteArray &b) { return frameBytes(b).contains('\b'); }, std::chrono::seconds(10)))
            return false;
    }
    return true;
}

// The least a terminal window driven by the OpenSSH client does for an
// echo: takes the key from the X server, writes its input line to the pane
// stream, decodes the frames that come back and paints its one line of text.
class MinimalEcho : public QWidget {
public:
    explicit MinimalEcho(PipeProcess &ssh) : m_ssh(ssh), m_notifier(ssh.outputFd(), QSocketNotifier::Read)
    {
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_OpaquePaintEvent);
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPointSize(12);
        setFont(f);
        QObject::connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readSome(); });
    }
    QString line; // the cursor's line, as the frames left it

protected:
    void keyPressEvent(QKeyEvent *e) override
    {
        const QByteArray bytes = e->key() == Qt::Key_Backspace ? QByteArray("\x7f") : e->text().toUtf8();
        for (char c : bytes)
            m_ssh.write(inputLine(c));
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        p.setPen(Qt::white);
        p.drawText(QPointF(4, 4 + fontMetrics().ascent()), line);
    }

private:
    void readSome()
    {
        char b[65536];
        const ssize_t n = ::read(m_ssh.outputFd(), b, sizeof b);
        if (n <= 0)
            return;
        m_buffer.append(b, n);
        const qsizetype end = m_buffer.lastIndexOf('\n');
        if (end < 0)
            return;
        apply(frameBytes(m_buffer.left(end + 1)));
        m_buffer.remove(0, end + 1);
        update();
    }
    // Printable characters, backspace, erase to the end of the line and a
    // new line; other sequences are skipped.
    void apply(const QByteArray &bytes)
    {
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b') {
                qsizetype j = i + 1;
                if (j < bytes.size() && bytes[j] == '[') {
                    while (++j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) {
                    }
                    if (j < bytes.size() && bytes[j] == 'K')
                        line.truncate(m_col);
                }
                i = j;
            } else if (c == '\b') {
                m_col = std::max(0, m_col - 1);
            } else if (c == '\n') {
                line.clear();
                m_col = 0;
            } else if (c == '\r') {
                m_col = 0;
            } else if (uchar(c) >= 0x20) {
                if (m_col < line.size())
                    line[m_col] = QLatin1Char(c);
                else
                    line += QLatin1Char(c);
                ++m_col;
            }
        }
        while (line.endsWith(QLatin1Char(' ')) && line.size() > m_col)
            line.chop(1);
    }

    PipeProcess &m_ssh;
    QSocketNotifier m_notifier;
    QByteArray m_buffer;
    int m_col = 0;
};

// Gives `w` the keyboard focus of its window, which has the X input focus.
bool focusWidget(QWidget *w)
{
    w->window()->activateWindow();
    w->setFocus(Qt::OtherFocusReason);
    return test::waitUntil([&] { return w->hasFocus() && w->window()->isActiveWindow(); }, std::chrono::seconds(10));
}

// Types `count` letters into the minimal widget as measureEcho does into ours.
bool measureMinimal(BenchApplication &app, XKeys &keys, MinimalEcho &w, int count, Samples *out)
{
    app.watchPaints(&w);
    KeyWatch keyWatch(&w);
    Clock::time_point lastKey;
    auto typeAndWait = [&](uint32_t keysym, const QString &want) -> std::optional<double> {
        runFor(std::chrono::ceil<std::chrono::milliseconds>(lastKey + kKeyGap - Clock::now()));
        keyWatch.at = {};
        const auto t0 = lastKey = Clock::now();
        keys.type(keysym);
        const auto at = waitForPainted(app, [&] { return w.line == want; }, kKeyTimeout);
        return at ? std::optional<double>(ms(*at - t0)) : std::nullopt;
    };
    const QString prompt = w.line;
    for (int i = 0; i < count; ++i) {
        const char c = char('a' + i % 26);
        const auto r = typeAndWait(uint32_t(c), prompt + QLatin1Char(c));
        if (!r)
            return false;
        if (out) {
            out->total.push_back(*r);
            if (keyWatch.at != Clock::time_point{})
                out->toKey.push_back(ms(keyWatch.at - lastKey));
        }
        if (!typeAndWait(XKeys::kBackSpace, prompt))
            return false;
    }
    return true;
}

// The stand-in server's time of receipt of each single-letter input of
// `pane`, from its stream log, in order.
std::vector<double> receipts(const test::QuorlStandIn &standIn, const QString &pane)
{
    std::vector<double> times;
    for (const QJsonObject &o : standIn.streamLog()) {
        const QJsonObject m = o.value("message").toObject();
        if (o.value("pane").toString() != pane || m.value("type").toString() != QLatin1String("terminal.input"))
            continue;
        const QByteArray b = QByteArray::fromBase64(m.value("bytes").toString().toLatin1());
        if (b.size() == 1 && b[0] >= 'a' && b[0] <= 'z')
            times.push_back(o.value("time").toDouble());
    }
    return times;
}

// Splits each key's time at the server's first receipt of a letter after
// it was sent: the way there, and the way back to the screen (or the pipe).
void printSplit(const char *who, const std::vector<double> &sentAt, const std::vector<double> &totals,
                const std::vector<double> &received)
{
    std::vector<double> there, back;
    for (size_t i = 0; i < sentAt.size() && i < totals.size(); ++i) {
        const auto it = std::lower_bound(received.begin(), received.end(), sentAt[i]);
        if (it == received.end())
            continue;
        const double d = (*it - sentAt[i]) * 1000;
        there.push_back(d);
        back.push_back(totals[i] - d);
    }
    std::printf("split, %s: to the stand-in server's receipt %.2f ms median, %.2f ms p99; from there back %.2f ms, "
                "%.2f ms (%zu keys)\n",
                who, quantile(there, 0.5), quantile(there, 0.99), quantile(back, 0.5), quantile(back, 0.99),
                there.size());
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    BenchApplication app(argc, argv);
    int rounds = 6, perRound = 100;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArrayView(argv[i]) == "--samples")
            perRound = std::max(1, QByteArray(argv[i + 1]).toInt() / rounds);

    auto started = LiveWorkspace::start(
        [](test::QuorlStandIn &s) {
            // p1 shown alone; p3 and p4 in a tab that is not shown, for the
            // OpenSSH stream and the minimal widget.
            seedPanes(s, {{"p1", "t1", 0, 0, 120, 40}, {"p3", "t2", 0, 0, 120, 40}, {"p4", "t2", 0, 0, 120, 40}},
                      120, 40);
        },
        QSize(1200, 700), {"p1"});
    if (!started) {
        std::fprintf(stderr, "%s\n", qPrintable(started.error()));
        return 0;
    }
    std::unique_ptr<LiveWorkspace> w = std::move(*started);
    QuorlPaneTerminal *pane = w->terminal("p1");
    XKeys keys;
    if (!keys.isUsable() || !focusView(pane->view())) {
        std::fprintf(stderr, "no X keyboard to type with (run on an X display)\n");
        return 0;
    }
    // When each measured key was pressed, by the wall clock of the stand-in's log.
    std::vector<double> oursSentAt;
    // When the echo's bytes reach the pane (still in their frame: the
    // pane's engine reads them out of it on its own thread).
    Clock::time_point fed;
    auto inner = pane->stream()->onFrames;
    pane->stream()->onFrames = [&](QByteArray chunk, std::shared_ptr<QuorlPaneStream::FrameReader> reader) {
        if (fed == Clock::time_point{})
            fed = Clock::now();
        inner(std::move(chunk), std::move(reader));
    };
    auto measureOurs = [&](int count, Samples *out) {
        return focusView(pane->view()) && measureEcho(app, keys, pane->view(), count, out, &fed, out ? &oursSentAt : nullptr);
    };
    std::printf("platform: %s, pane p1 at %d×%d\n", qPrintable(QGuiApplication::platformName()), pane->view()->cols(),
                pane->view()->rows());

    QStringList ttyArgv = w->host->sshCommand({});
    ttyArgv.insert(1, QStringLiteral("-tt"));
    PipeProcess tty(ttyArgv);
    const QString quorl = w->host->binDir() + QStringLiteral("/quorl");
    PipeProcess stream(w->host->sshCommand(
        {quorl, "terminal", "session", "control", "p3", "--takeover", "--cols", "120", "--rows", "40"}));
    PipeProcess minimalStream(w->host->sshCommand(
        {quorl, "terminal", "session", "control", "p4", "--takeover", "--cols", "120", "--rows", "40"}));
    // The shells are up once their prompts arrived and output went quiet.
    if (!tty.readUntil([](const QByteArray &b) { return b.contains("$ "); }, std::chrono::seconds(30))
        || !stream.readUntil([](const QByteArray &b) { return frameBytes(b).contains("$ "); }, std::chrono::seconds(30))
        || !minimalStream.readUntil([](const QByteArray &b) { return frameBytes(b).contains("$ "); },
                                    std::chrono::seconds(30))) {
        std::fprintf(stderr, "the OpenSSH references did not start\n");
        return 0;
    }
    tty.drain(std::chrono::milliseconds(500));
    stream.drain(std::chrono::milliseconds(500));
    minimalStream.drain(std::chrono::milliseconds(500));
    // A window of its own below ours; it starts on a fresh prompt.
    MinimalEcho minimal(minimalStream);
    minimal.setWindowTitle(QStringLiteral("minimal"));
    minimal.resize(600, 40);
    minimal.move(0, 740);
    minimal.show();
    minimalStream.write(inputLine('\r'));
    if (!test::waitUntil([&] { return minimal.line == QLatin1String("$ "); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the minimal widget did not show its prompt: \"%s\"\n", qPrintable(minimal.line));
        return 0;
    }
    auto measureMinimalWidget = [&](int count, Samples *out) {
        return focusWidget(&minimal) && measureMinimal(app, keys, minimal, count, out);
    };

    // Warm-up: every path once through its caches.
    if (!measureOurs(10, nullptr) || !measureMinimalWidget(10, nullptr) || !measureSshTty(tty, 10, nullptr)
        || !measureSshStream(stream, 10, nullptr)) {
        std::fprintf(stderr, "a warm-up failed\n");
        return 0;
    }
    Samples ours, refMinimal;
    std::vector<double> refTty, refStream, streamSentAt;
    for (int r = 0; r < rounds; ++r) {
        if (!measureOurs(perRound, &ours) || !measureMinimalWidget(perRound, &refMinimal)
            || !measureSshTty(tty, perRound, &refTty) || !measureSshStream(stream, perRound, &refStream, &streamSentAt)) {
            std::fprintf(stderr, "round %d failed\n", r + 1);
            return 0;
        }
    }
    std::printf("samples: %zu each\n", ours.total.size());
    figure("workspace_key_to_echo_median", quantile(ours.total, 0.5), quantile(refTty, 0.5), "ms");
    figure("workspace_key_to_echo_p99", quantile(ours.total, 0.99), quantile(refTty, 0.99), "ms");
    figure("workspace_key_to_echo_median_vs_openssh_pane_stream", quantile(ours.total, 0.5), quantile(refStream, 0.5),
           "ms");
    figure("workspace_key_to_echo_p99_vs_openssh_pane_stream", quantile(ours.total, 0.99), quantile(refStream, 0.99),
           "ms");
    std::printf("stages (median, p99): key through the X server to the view %.2f ms, %.2f ms; to the echo's bytes "
                "in the engine %.2f ms, %.2f ms; to the pixels %.2f ms, %.2f ms\n",
                quantile(ours.toKey, 0.5), quantile(ours.toKey, 0.99), quantile(ours.toFeed, 0.5),
                quantile(ours.toFeed, 0.99), quantile(ours.total, 0.5), quantile(ours.total, 0.99));
    printSplit("ours", oursSentAt, ours.total, receipts(*w->remote, QStringLiteral("p1")));
    printSplit("the OpenSSH pane stream", streamSentAt, refStream, receipts(*w->remote, QStringLiteral("p3")));
    figure("workspace_key_to_echo_median_vs_minimal_widget_over_openssh", quantile(ours.total, 0.5),
           quantile(refMinimal.total, 0.5), "ms");
    figure("workspace_key_to_echo_p99_vs_minimal_widget_over_openssh", quantile(ours.total, 0.99),
           quantile(refMinimal.total, 0.99), "ms");
    const double medianRatio = quantile(ours.total, 0.5) / std::max(quantile(refMinimal.total, 0.5), 1e-9);
    const double p99Ratio = quantile(ours.total, 0.99) / std::max(quantile(refMinimal.total, 0.99), 1e-9);
    std::printf("the minimal widget's key reached it in %.2f ms median, %.2f ms p99\n", quantile(refMinimal.toKey, 0.5),
                quantile(refMinimal.toKey, 0.99));
    std::printf("goal: median at most 1.2x the pane stream driven by the OpenSSH client into a minimal Qt widget: "
                "%.2fx %s\n",
                medianRatio, medianRatio <= 1.2 ? "met" : "NOT met");
    std::printf("goal: p99 at most 1.2x the pane stream driven by the OpenSSH client into a minimal Qt widget: "
                "%.2fx %s\n",
                p99Ratio, p99Ratio <= 1.2 ? "met" : "NOT met");
    std::printf("load average: %s\n", loadAverageNow().constData());
    return 0;
}
