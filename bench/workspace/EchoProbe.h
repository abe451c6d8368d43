#pragma once

// Types into a pane's terminal view as a user does (key events into the
// view) and times each key to the paint that shows its echo.
#include "LiveWorkspace.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <optional>

namespace kestrow::bench {

// An application that, when asked, names every event that kept the main
// thread longer than `slowMs`: where the time of a stall went.
class TracingApplication : public QApplication {
public:
    using QApplication::QApplication;
    double slowMs = 0; // 0: no tracing

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (slowMs <= 0)
            return QApplication::notify(receiver, event);
        const auto t0 = Clock::now();
        const int type = event->type();
        const QByteArray what = QByteArray(receiver->metaObject()->className()) + " \""
                                + receiver->objectName().toUtf8() + "\"";
        const bool r = QApplication::notify(receiver, event);
        if (const double took = ms(Clock::now() - t0); took > slowMs)
            std::fprintf(stderr, "slow event: %.1f ms, type %d, to %s\n", took, type, what.constData());
        return r;
    }
};

// Between two keys: 20 keys a second, faster than anyone types, and more
// than the 16 ms by which the view spaces its frames under constant output.
inline constexpr auto kKeyGap = std::chrono::milliseconds(50);

// Calls `onPaint` whenever the watched widget is about to paint.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget *w, std::function<void()> onPaint) : m_onPaint(std::move(onPaint))
    {
        w->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            m_onPaint();
        return false;
    }

private:
    std::function<void()> m_onPaint;
};

// The line the cursor is on, trailing blanks dropped.
inline QString cursorLine(const TerminalView &v)
{
    QString t = v.core().rowText(v.core().cursor().row);
    while (t.endsWith(' '))
        t.chop(1);
    return t;
}

struct Samples {
    std::vector<double> total;  // key event → echo painted
    std::vector<double> toFeed; // key event → echo bytes reach the engine
};

// Types `count` characters into the pane, each followed by a backspace, and
// times each character from its key event to the paint that shows it.
inline bool measureOurs(QuorlPaneTerminal &pane, int count, Samples *out)
{
    RendererAwareTerminalView *v = pane.view();
    QString want;
    std::optional<Clock::time_point> painted, fed;
    QEventLoop loop;
    PaintWatch watch(v->viewport(), [&] {
        if (!painted && cursorLine(*v) == want) {
            painted = Clock::now();
            loop.quit();
        }
    });
    QuorlPaneStream *stream = pane.stream();
    auto inner = stream->onData;
    stream->onData = [&](const QByteArray &bytes) {
        if (!fed)
            fed = Clock::now();
        inner(bytes);
    };
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    Clock::time_point lastKey;
    auto typeAndWait = [&](Qt::Key key, const QString &text, const QString &line) {
        // Keys come at a typist's pace, the event loop running meanwhile.
        if (const auto left = lastKey + kKeyGap - Clock::now(); left > Clock::duration::zero()) {
            limit.start(std::chrono::ceil<std::chrono::milliseconds>(left));
            loop.exec();
        }
        want = line;
        painted.reset();
        fed.reset();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        const auto t0 = lastKey = Clock::now();
        QCoreApplication::sendEvent(v, &press);
        QCoreApplication::sendEvent(v, &release);
        limit.start(10000);
        if (!painted)
            loop.exec();
        limit.stop();
        if (!painted || !fed)
            return std::optional<std::pair<double, double>>();
        return std::optional(std::pair(ms(*painted - t0), ms(*fed - t0)));
    };
    bool ok = true;
    const QString prompt = cursorLine(*v);
    for (int i = 0; i < count && ok; ++i) {
        const char c = char('a' + i % 26);
        auto r = typeAndWait(Qt::Key(Qt::Key_A + i % 26), QString(QChar(c)), prompt + ' ' + QChar(c));
        if (!r) {
            std::fprintf(stderr, "no echo of '%c' in the pane: line is \"%s\"\n", c, qPrintable(cursorLine(*v)));
            ok = false;
            break;
        }
        if (out) {
            out->total.push_back(r->first);
            out->toFeed.push_back(r->second);
        }
        if (!typeAndWait(Qt::Key_Backspace, QString(QChar(0x7f)), prompt)) {
            std::fprintf(stderr, "the backspace did not show in the pane\n");
            ok = false;
        }
    }
    stream->onData = inner;
    return ok;
}

} // namespace kestrow::bench
