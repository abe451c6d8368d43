// Pane-stream ingest: output chunks -> lines -> JSON -> base64 -> terminal
// bytes, against a plain base64 decode of the same frames' payload.
#include "quorl/QuorlPaneStream.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <random>

using namespace kestrow;
using Clock = std::chrono::steady_clock;

namespace {

class NoLink : public QuorlLink
{
public:
    Kind kind() const override { return Kind::local; }
    QCoro::Task<Result<QString>> run(const QString &) override { co_return QString(); }
    QCoro::Task<Result<QuorlExecResult>> exec(const QString &, qint64) override { co_return QuorlExecResult{}; }
    QuorlDuplexRun *duplex(const QString &) override { return nullptr; }
};

QByteArray terminalBytes(qsizetype size)
{
    // Mostly printable text with escape sequences, as a busy terminal sends.
    std::mt19937 rng(42);
    QByteArray out;
    out.reserve(size);
    const char *sgr = "\x1b[38;5;208m";
    while (out.size() < size) {
        const int r = int(rng() % 100);
        if (r < 3)
            out.append(sgr);
        else if (r < 6)
            out.append("\r\n");
        else
            out.append(char(32 + rng() % 95));
    }
    out.truncate(size);
    return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run(qsizetype frameSize)
{
    const qsizetype total = 64 * 1024 * 1024;
    const QByteArray payload = terminalBytes(total);
    QByteArray wire;
    QList<QByteArray> encoded;
    for (qsizetype off = 0, seq = 0; off < total; off += frameSize, ++seq) {
        const QByteArray b64 = payload.mid(off, frameSize).toBase64();
        encoded.append(b64);
        wire += "{\"type\":\"terminal.frame\",\"seq\":" + QByteArray::number(seq)
            + ",\"width\":120,\"height\":40,\"full\":false,\"bytes\":\"" + b64 + "\"}\n";
    }
    const qsizetype chunk = 16 * 1024; // what one read from the channel typically gives

    double best = 1e9, bestRef = 1e9, bestQt = 1e9;
    for (int round = 0; round < 5; ++round) {
        qsizetype received = 0;
        QuorlPaneStream stream("p1", std::make_shared<NoLink>(), 120, 40, [](int, int) { return QString(); });
        stream.onData = [&](const QByteArray &b) { received += b.size(); };
        auto t0 = Clock::now();
        for (qsizetype off = 0; off < wire.size(); off += chunk)
            stream.ingest(QByteArrayView(wire).sliced(off, std::min(chunk, wire.size() - off)));
        best = std::min(best, seconds(Clock::now() - t0));
        if (received != total)
            std::fprintf(stderr, "lost bytes: %lld of %lld\n", (long long)received, (long long)total);

        // The reference: the same strict decoder on the bare base64 texts,
        // so the ratio is what cutting lines and reading JSON cost.
        qsizetype decoded = 0;
        t0 = Clock::now();
        for (const QByteArray &b64 : encoded)
            decoded += decodeBase64Strict(b64)->size();
        bestRef = std::min(bestRef, seconds(Clock::now() - t0));
        t0 = Clock::now();
        for (const QByteArray &b64 : encoded)
            decoded += QByteArray::fromBase64(b64).size();
        bestQt = std::min(bestQt, seconds(Clock::now() - t0));
        decoded /= 2;
        if (decoded != total)
            std::fprintf(stderr, "reference lost bytes\n");
    }
    const double mb = double(total) / (1024.0 * 1024.0);
    std::printf("figure: pane_stream_ingest_%lldk ours=%.1f MB/s ref=%.1f MB/s ratio=%.2f\n",
                (long long)(frameSize / 1024), mb / best, mb / bestRef, bestRef / best);
    std::printf("figure: pane_stream_ingest_%lldk_vs_qt_base64 ours=%.1f MB/s ref=%.1f MB/s ratio=%.2f\n",
                (long long)(frameSize / 1024), mb / best, mb / bestQt, bestQt / best);
}

// One long frame line arriving in small pieces must cost about what it costs
// arriving whole: the cutter remembers how far it has looked.
void longLineInSmallChunks()
{
    const QByteArray payload = terminalBytes(4 * 1024 * 1024);
    const QByteArray line = "{\"type\":\"terminal.frame\",\"bytes\":\"" + payload.toBase64() + "\"}\n";
    auto feed = [&](qsizetype chunk) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            qsizetype received = 0;
            QuorlPaneStream stream("p1", std::make_shared<NoLink>(), 120, 40, [](int, int) { return QString(); });
            stream.onData = [&](const QByteArray &b) { received += b.size(); };
            const auto t0 = Clock::now();
            for (qsizetype off = 0; off < line.size(); off += chunk)
                stream.ingest(QByteArrayView(line).sliced(off, std::min(chunk, line.size() - off)));
            best = std::min(best, seconds(Clock::now() - t0));
            if (received != payload.size())
                std::fprintf(stderr, "lost bytes in the long line\n");
        }
        return best;
    };
    const double whole = feed(line.size());
    const double pieces = feed(512);
    const double mb = double(payload.size()) / (1024.0 * 1024.0);
    std::printf("figure: pane_stream_long_line_512b_chunks ours=%.1f MB/s ref=%.1f MB/s ratio=%.2f\n", mb / pieces,
                mb / whole, whole / pieces);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    run(4 * 1024);
    run(64 * 1024);
    longLineInSmallChunks();
    return 0;
}
