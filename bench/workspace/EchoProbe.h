#pragma once

// Types into a terminal view as a user does: keys pressed through the X
// server (XTest), so they come back as X events through Qt's own input path,
// and times each key to the moment its echo's pixels are on the screen: the
// paint that shows it has completed, its frame has been handed to the X
// server and the server has answered a request sent after it.
#include "LiveWorkspace.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <optional>
#include <set>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "support/XKeyboard.h"

namespace kestrow::bench {

// The application of a benchmark: tells when a paint of a watched widget has
// completed (the outermost event that painted it has returned, so its frame
// has been flushed) and, when asked, names every event that kept the main
// thread longer than `slowMs`.
class BenchApplication : public QApplication {
public:
    using QApplication::QApplication;
    double slowMs = 0; // 0: no tracing
    // Runs after a watched widget's paint has completed and its frame has
    // been handed to the X server.
    std::function<void()> onPainted;

    void watchPaints(QWidget *w) { m_watched.insert(w); }

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_watched.count(receiver))
            m_painted = true;
        ++m_depth;
        const auto t0 = Clock::now();
        const int type = event->type();
        QByteArray what;
        if (slowMs > 0)
            what = QByteArray(receiver->metaObject()->className()) + " \"" + receiver->objectName().toUtf8() + "\"";
        const bool r = QApplication::notify(receiver, event);
        --m_depth;
        if (slowMs > 0)
            if (const double took = ms(Clock::now() - t0); took > slowMs)
                std::fprintf(stderr, "slow event: %.1f ms, type %d, to %s\n", took, type, what.constData());
        if (m_depth == 0 && m_painted) {
            m_painted = false;
            if (onPainted)
                onPainted();
        }
        return r;
    }

    // Waits until the X server has handled everything sent before.
    static void roundTrip()
    {
        auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11)
            return;
        xcb_connection_t *c = x11->connection();
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

private:
    std::set<QObject *> m_watched;
    int m_depth = 0;
    bool m_painted = false;
};

// Keys pressed through the X server, on the application's own connection.
class XKeys : public XKeyboard {
public:
    XKeys() : XKeyboard(connection()) {}

private:
    static xcb_connection_t *connection()
    {
        auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        return x11 ? x11->connection() : nullptr;
    }
};

// Between two keys: 20 keys a second, faster than anyone types, and more
// than the 16 ms by which the view spaces its frames under constant output.
inline constexpr auto kKeyGap = std::chrono::milliseconds(50);
// A key whose echo has not shown by then counts as lost.
inline constexpr auto kKeyTimeout = std::chrono::seconds(5);

// The line the cursor is on, trailing blanks dropped.
inline QString cursorLine(const TerminalView &v)
{
    QString t = v.core()->rowText(v.core()->cursor().row);
    while (t.endsWith(' '))
        t.chop(1);
    return t;
}

// The cursor's line as it reads once `typed` has been echoed at the cursor.
inline QString lineWithTyped(const TerminalView &v, const QString &typed)
{
    const int col = v.core()->cursor().col;
    QString t = v.core()->rowText(v.core()->cursor().row).left(col).leftJustified(col, QLatin1Char(' ')) + typed;
    while (t.endsWith(' '))
        t.chop(1);
    return t;
}

// Runs the event loop until `done` holds once a paint has reached the
// screen, or `timeout` passes; the moment it held, or none.
inline std::optional<Clock::time_point> waitForPainted(BenchApplication &app, const std::function<bool()> &done,
                                                       std::chrono::milliseconds timeout)
{
    std::optional<Clock::time_point> at;
    QEventLoop loop;
    app.onPainted = [&] {
        if (!at && done()) {
            // On the screen once the server has handled what came before.
            BenchApplication::roundTrip();
            at = Clock::now();
            loop.quit();
        }
    };
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(timeout);
    loop.exec();
    app.onPainted = nullptr;
    return at;
}

// Lets the event loop run for `d`.
inline void runFor(std::chrono::milliseconds d)
{
    if (d.count() <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Samples {
    std::vector<double> total;  // key pressed → echo on the screen
    std::vector<double> toKey;  // key pressed → its key event reaches the view
    std::vector<double> toFeed; // key pressed → echo bytes reach the engine (where known)
    int lost = 0;               // keys whose echo did not show within kKeyTimeout
};

// Notes when a key press reaches the watched widget.
class KeyWatch : public QObject {
public:
    explicit KeyWatch(QWidget *w) { w->installEventFilter(this); }
    Clock::time_point at;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress && at == Clock::time_point{})
            at = Clock::now();
        return false;
    }
};

// Types `count` letters into the focused view `v`, each followed by a
// backspace, and times each letter from its key press to its echo on the
// screen. `fed` (optional) is set when output reaches the view's engine;
// `sentAt` (optional) gets each timed letter's wall-clock time of pressing.
// Gives up after three lost keys (a frozen window).
inline bool measureEcho(BenchApplication &app, XKeys &keys, TerminalView *v, int count, Samples *out,
                        Clock::time_point *fed = nullptr, std::vector<double> *sentAt = nullptr)
{
    app.watchPaints(v->viewport());
    KeyWatch keyWatch(v);
    Clock::time_point lastKey;
    double wall = 0; // the last key's wall-clock time
    int lost = 0;
    auto typeAndWait = [&](uint32_t keysym, const QString &want) -> std::optional<double> {
        runFor(std::chrono::ceil<std::chrono::milliseconds>(lastKey + kKeyGap - Clock::now()));
        if (fed)
            *fed = {};
        keyWatch.at = {};
        wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const auto t0 = lastKey = Clock::now();
        keys.type(keysym);
        const auto at = waitForPainted(app, [&] { return cursorLine(*v) == want; }, kKeyTimeout);
        if (!at)
            return std::nullopt;
        return ms(*at - t0);
    };
    const QString prompt = cursorLine(*v);
    for (int i = 0; i < count && lost < 3; ++i) {
        const char c = char('a' + i % 26);
        const QString want = lineWithTyped(*v, QString(QChar(c)));
        const auto r = typeAndWait(uint32_t(c), want);
        if (!r) {
            std::fprintf(stderr, "no echo of '%c' within %lld s: line is \"%s\", not \"%s\"\n", c,
                         qlonglong(std::chrono::seconds(kKeyTimeout).count()), qPrintable(cursorLine(*v)),
                         qPrintable(want));
            ++lost;
            if (out) {
                out->total.push_back(ms(kKeyTimeout));
                ++out->lost;
                if (sentAt)
                    sentAt->push_back(wall);
            }
        } else if (out) {
            out->total.push_back(*r);
            if (sentAt)
                sentAt->push_back(wall);
            if (keyWatch.at != Clock::time_point{})
                out->toKey.push_back(ms(keyWatch.at - lastKey));
            if (fed && *fed != Clock::time_point{})
                out->toFeed.push_back(ms(*fed - lastKey));
        }
        if (!typeAndWait(XKeys::kBackSpace, prompt) && cursorLine(*v) != prompt) {
            // The letter may show late: wait for the line to settle back.
            waitForPainted(app, [&] { return cursorLine(*v) == prompt; }, kKeyTimeout);
            if (cursorLine(*v) != prompt) {
                std::fprintf(stderr, "the backspace did not show: line is \"%s\"\n", qPrintable(cursorLine(*v)));
                ++lost;
            }
        }
    }
    return lost == 0;
}

// Gives `v` the keyboard focus of its window, which has the X input focus.
inline bool focusView(TerminalView *v)
{
    v->window()->activateWindow();
    v->setFocus(Qt::OtherFocusReason);
    return test::waitUntil([&] { return v->hasFocus() && v->window()->isActiveWindow(); }, std::chrono::seconds(10));
}

} // namespace kestrow::bench
