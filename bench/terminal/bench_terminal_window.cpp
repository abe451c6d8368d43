// Our terminal as a window of its own, as a local shell's tab shows it, for
// benchmarks that drive terminals from outside (bench_terminal_peers): a
// TerminalView of the cells asked for, running one program on a PTY read on
// a thread of its own and parsed on the view's. Once the program has ended,
// the whole screen is drawn with its last output and the window quits.
// Usage: bench_terminal_window [--cols N] [--rows N] [--title T] -- PROGRAM [ARGS…]
#include "vt/LocalPty.h"
#include "vt/TerminalView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QProcessEnvironment>
#include <QScrollBar>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <map>

using namespace kestrow;

namespace {

// Counts the paints and the time they held the engine (a paint holds it).
class TimedView : public TerminalView {
public:
    int paints = 0;
    qint64 paintNs = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QElapsedTimer t;
        t.start();
        TerminalView::paintEvent(event);
        paintNs += t.nsecsElapsed();
        ++paints;
    }
};

// Each thread's CPU time, its time waiting for a CPU while runnable, and
// its times on a CPU (switches in), from schedstat, sampled while the
// window runs so threads that end before it (the PTY reader) are counted.
class ThreadTimes {
public:
    void sample()
    {
        for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            QFile sched(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
            if (!comm.open(QIODevice::ReadOnly) || !sched.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> fields = sched.readAll().trimmed().split(' ');
            if (fields.size() < 3)
                continue;
            Thread &t = m_threads[task.toInt()];
            t.name = QString::fromUtf8(comm.readAll().trimmed());
            t.cpuNs = fields[0].toLongLong();
            t.waitNs = fields[1].toLongLong();
            t.slices = fields[2].toLongLong();
        }
    }
    QString text() const
    {
        QStringList out;
        for (const auto &[tid, t] : m_threads)
            if (t.cpuNs >= 10'000'000)
                out << QStringLiteral("%1 %2 s (waited %3 s for a CPU, %4 times on one)")
                           .arg(t.name)
                           .arg(t.cpuNs / 1e9, 0, 'f', 2)
                           .arg(t.waitNs / 1e9, 0, 'f', 2)
                           .arg(t.slices);
        return out.join(QStringLiteral(", "));
    }

private:
    struct Thread {
        QString name;
        qint64 cpuNs = 0, waitNs = 0, slices = 0;
    };
    std::map<int, Thread> m_threads;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int cols = 160;
    int rows = 33;
    QString title = QStringLiteral("bench terminal");
    QStringList command;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == u"--cols" && i + 1 < args.size())
            cols = args[++i].toInt();
        else if (args[i] == u"--rows" && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == u"--title" && i + 1 < args.size())
            title = args[++i];
        else if (args[i] == u"--") {
            command = args.mid(i + 1);
            break;
        }
    }
    if (command.isEmpty()) {
        std::fprintf(stderr, "usage: bench_terminal_window [--cols N] [--rows N] [--title T] -- PROGRAM [ARGS...]\n");
        return 2;
    }

    TimedView view;
    view.setWindowTitle(title);
    QFont font(QStringLiteral("DejaVu Sans Mono"), 10);
    font.setStyleHint(QFont::TypeWriter);
    view.setTerminalFont(font);
    const QSizeF cell = view.cellSize();
    view.resize(int(std::ceil(cell.width() * cols)) + view.verticalScrollBar()->sizeHint().width(),
                int(std::ceil(cell.height() * rows)));

    // With KESTROW_BENCH_PAINTS, the paints and each thread's CPU are printed
    // at the end.
    ThreadTimes times;
    QTimer sampler;
    if (qEnvironmentVariableIsSet("KESTROW_BENCH_PAINTS")) {
        QObject::connect(&sampler, &QTimer::timeout, &app, [&times] { times.sample(); });
        sampler.start(100);
    }

    LocalPty pty;
    pty.setOutputSink(view.outputSink());
    QObject::connect(&view, &TerminalView::dataToSend, &pty, [&pty](const QByteArray &b) { pty.write(b); });
    QObject::connect(&view, &TerminalView::sizeChanged, &pty, [&pty](int c, int r) { pty.resize(c, r); });
    QObject::connect(&pty, &LocalPty::finished, &app, [&](std::optional<int> code) {
        // Every byte has been parsed: the screen is drawn with the last line
        // before the window goes.
        view.viewport()->repaint();
        QApplication::sync();
        if (qEnvironmentVariableIsSet("KESTROW_BENCH_PAINTS")) {
            std::fprintf(stderr, "paints: %d, %.2f ms each, %.0f ms in all\n", view.paints,
                         view.paints ? view.paintNs / 1e6 / view.paints : 0.0, view.paintNs / 1e6);
            times.sample();
            std::fprintf(stderr, "CPU by thread: %s\n", qPrintable(times.text()));
        }
        app.exit(code.value_or(1));
    });
    view.show();

    LocalPty::Options options;
    options.program = command.first();
    options.arguments = command.mid(1);
    options.environment = LocalPty::terminalEnvironment(QProcessEnvironment::systemEnvironment());
    options.cols = view.cols();
    options.rows = view.rows();
    if (auto started = pty.start(options); !started) {
        std::fprintf(stderr, "%s\n", qPrintable(started.error().message));
        return 1;
    }
    return app.exec();
}
