#pragma once

// A workspace screen on a live session, as the application builds it: the
// quorl stand-in installed on the OpenSSH test host, our SSH client logged
// in by password, a QuorlSession on the system clock (it polls as the
// application does) and its QuorlView shown in a window.
#include "connections/AppSettings.h"
#include "fixtures/quorl/QuorlStandIn.h"
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlSession.h"
#include "quorl/session/QuorlSessionTestSupport.h"
#include "ssh/HostQuorlLink.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"
#include "workspace/QuorlPaneContainer.h"
#include "workspace/QuorlPaneTerminal.h"
#include "workspace/QuorlView.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kestrow::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The q-th quantile (0…1) by nearest rank.
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto rank = size_t(std::ceil(q * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

inline void figure(const char *name, double ours, double ref, const char *unit)
{
    std::printf("figure: %s ours=%.2f %s ref=%.2f %s ratio=%.3f\n", name, ours, unit, ref, unit,
                ref > 0 ? ours / ref : 0.0);
    std::fflush(stdout);
}

// The machine's load average over the last minute, to print beside figures.
inline QByteArray loadAverageNow()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').first() : QByteArray("?");
}

// One pane: id and its rectangle in quorl's cells.
struct SeedPane {
    QString id;
    QString tab;
    int x = 0, y = 0, width = 0, height = 0;
};

// One workspace "w1" whose tabs hold the given panes; the first tab is
// selected and laid out as the rectangles say (in an area of areaWidth ×
// areaHeight cells), the others get the stand-in's default layout.
inline void seedPanes(test::QuorlStandIn &standIn, const QList<SeedPane> &panes, int areaWidth, int areaHeight)
{
    QJsonObject s = standIn.state();
    s.insert("workspaces", QJsonArray{QJsonObject{{"workspace_id", "w1"}, {"label", "bench"}, {"number", 1},
                                                  {"active_tab_id", panes.first().tab}, {"focused", true}}});
    QJsonArray tabs, paneList;
    QStringList tabIds;
    for (const SeedPane &p : panes) {
        if (!tabIds.contains(p.tab)) {
            tabs.append(QJsonObject{{"tab_id", p.tab}, {"workspace_id", "w1"}, {"number", int(tabIds.size()) + 1},
                                    {"focused", tabIds.isEmpty()}});
            tabIds.append(p.tab);
        }
        paneList.append(QJsonObject{{"pane_id", p.id}, {"tab_id", p.tab}, {"workspace_id", "w1"},
                                    {"focused", p.id == panes.first().id}});
    }
    s.insert("tabs", tabs);
    s.insert("panes", paneList);
    // The first tab's layout as a split tree: rows of columns, cut one by one.
    QList<QList<SeedPane>> rows;
    for (const SeedPane &p : panes) {
        if (p.tab != panes.first().tab)
            continue;
        if (rows.isEmpty() || rows.last().first().y != p.y)
            rows.append(QList<SeedPane>());
        rows.last().append(p);
    }
    auto chain = [](const QList<QJsonObject> &items, const QString &direction, const QString &prefix) {
        QJsonObject tree = items.last();
        for (qsizetype i = items.size() - 2; i >= 0; --i)
            tree = QJsonObject{{"split", direction}, {"ratio", 1.0 / double(items.size() - i)},
                               {"id", prefix + QString::number(i)}, {"a", items[i]}, {"b", tree}};
        return tree;
    };
    QList<QJsonObject> rowTrees;
    for (qsizetype r = 0; r < rows.size(); ++r) {
        QList<QJsonObject> leaves;
        for (const SeedPane &p : rows[r])
            leaves.append(QJsonObject{{"pane", p.id}});
        rowTrees.append(chain(leaves, "right", QStringLiteral("r%1c").arg(r)));
    }
    s.insert("layouts",
             QJsonObject{{panes.first().tab,
                          QJsonObject{{"area", QJsonObject{{"x", 0}, {"y", 0}, {"width", areaWidth}, {"height", areaHeight}}},
                                      {"tree", chain(rowTrees, "down", "rows")}}}});
    standIn.setState(s);
}

// The live screen and everything under it.
struct LiveWorkspace {
    std::unique_ptr<test::TestHost> host;
    std::unique_ptr<test::QuorlStandIn> remote;
    QTemporaryDir dir;
    std::shared_ptr<ssh::SshClient> client;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{UserDefaults::inMemory()};
    std::unique_ptr<QuorlSession> session;
    std::unique_ptr<workspace::QuorlView> view;

    ~LiveWorkspace()
    {
        view.reset();
        session.reset();
        test::drainFor(std::chrono::milliseconds(300));
        if (remote)
            remote->stopServers();
        remote.reset();
        client.reset();
        host.reset();
    }

    QuorlPaneTerminal *terminal(const QString &paneId) { return view->terminals()->existingTerminal(paneId); }

    // The text of a pane's screen, rows joined by newlines, trailing blanks dropped.
    static QString screenText(const QuorlPaneTerminal &t)
    {
        QString all = QStringLiteral("\n");
        for (int row = 0; row < t.view()->rows(); ++row) {
            QString text = t.view()->core()->rowText(row);
            while (text.endsWith(' '))
                text.chop(1);
            all += text + '\n';
        }
        return all;
    }

    // The test host, the stand-in seeded by `seed`, a logged-in client and
    // the screen shown at `size`; ready once every pane of `shownPanes`
    // shows its shell's prompt.
    static std::expected<std::unique_ptr<LiveWorkspace>, QString>
    start(const std::function<void(test::QuorlStandIn &)> &seed, QSize size, const QStringList &shownPanes)
    {
        auto w = std::make_unique<LiveWorkspace>();
        auto started = test::TestHost::start();
        if (!started)
            return std::unexpected(QStringLiteral("no test host: ") + started.error().message);
        w->host = std::move(*started);
        auto installed = test::QuorlStandIn::installBeside(w->host->binDir(), w->host->user());
        if (!installed)
            return std::unexpected(installed.error().message);
        w->remote = std::move(*installed);
        seed(*w->remote);
        auto client = test::connectByPassword(*w->host, w->dir.filePath("keys.json"));
        if (!client)
            return std::unexpected(client.error().message);
        w->client = *client;
        auto link = std::make_shared<HostQuorlLink>(HostLink(w->client));
        QuorlSession::Timings timings;
        timings.attachDeadline = std::chrono::seconds(60);
        w->session = std::make_unique<QuorlSession>(QuorlClient(link), QStringLiteral("bench"), std::nullopt,
                                                    std::nullopt, std::nullopt,
                                                    test::recordingServices(std::make_shared<test::PartsLog>()),
                                                    SessionClock::system(), timings);
        workspace::QuorlView::Options o;
        o.defaults = w->defaults;
        AppSettings *settings = &w->settings;
        o.makeTerminal = [settings](QuorlPaneStream *stream) {
            return std::make_unique<QuorlPaneTerminal>(stream, *settings, makeMainLoopStartTimer());
        };
        w->view = std::make_unique<workspace::QuorlView>(w->session.get(), o);
        w->view->resize(size);
        w->view->move(0, 0);
        w->view->show();
        w->session->start();
        using Kind = QuorlSession::Phase::Kind;
        if (!test::waitUntil([&] { return w->session->phase().kind != Kind::loading; }, std::chrono::seconds(120)))
            return std::unexpected(QStringLiteral("the session did not attach"));
        if (w->session->phase().kind != Kind::ready)
            return std::unexpected(QStringLiteral("the session is not ready: ") + w->session->phase().errorText);
        const bool shown = test::waitUntil(
            [&] {
                for (const QString &id : shownPanes) {
                    QuorlPaneTerminal *t = w->terminal(id);
                    if (!t || !screenText(*t).contains(QStringLiteral("\n$")))
                        return false;
                }
                return true;
            },
            std::chrono::seconds(120));
        if (!shown) {
            QString seen;
            for (const QString &id : shownPanes) {
                QuorlPaneTerminal *t = w->terminal(id);
                seen += QStringLiteral("\n%1: %2").arg(id, t ? screenText(*t).trimmed() : QStringLiteral("no terminal"));
                if (t && t->stream())
                    seen += QStringLiteral(" (stream running %1, error %2)")
                                .arg(t->stream()->isRunning())
                                .arg(t->stream()->lastError().value_or(QString()));
            }
            return std::unexpected(QStringLiteral("the panes did not show their prompts:") + seen);
        }
        return w;
    }
};

// A child process with its standard input and output on pipes of ours
// (standard error thrown away), for the OpenSSH references; read with poll
// so no event loop stands between the bytes and the clock.
class PipeProcess {
public:
    explicit PipeProcess(const QStringList &argv)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<QByteArray> words;
        for (const QString &a : argv)
            words.push_back(a.toLocal8Bit());
        std::vector<char *> args;
        for (QByteArray &w : words)
            args.push_back(w.data());
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~PipeProcess()
    {
        if (m_in >= 0)
            ::close(m_in);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    bool isRunning() const { return m_pid > 0; }
    int outputFd() const { return m_out; }
    bool write(const QByteArray &bytes) { return ::write(m_in, bytes.constData(), size_t(bytes.size())) == bytes.size(); }
    // Reads until `done(all read so far)` holds; false on end or time-out.
    bool readUntil(const std::function<bool(const QByteArray &)> &done, std::chrono::milliseconds timeout)
    {
        const auto until = Clock::now() + timeout;
        while (!done(m_buffer)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || !readSome(int(left)))
                return false;
        }
        return true;
    }
    // Reads until nothing arrives for `quiet`; what was read is dropped.
    void drain(std::chrono::milliseconds quiet)
    {
        while (readSome(int(quiet.count()))) {
        }
        m_buffer.clear();
    }
    QByteArray &buffer() { return m_buffer; }

private:
    bool readSome(int timeoutMs)
    {
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char b[65536];
        const ssize_t n = ::read(m_out, b, sizeof b);
        if (n <= 0)
            return false;
        m_buffer.append(b, n);
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    QByteArray m_buffer;
};

} // namespace kestrow::bench
