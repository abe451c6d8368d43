// One poll cycle of a workspace session on a host with 10 workspaces and 40
// panes, over the test host's sshd through the SSH host link: its wall time
// (its exec channels counted), beside `ssh host true` run as many times over
// one OpenSSH ControlMaster connection.
#include "fixtures/quorl/QuorlStandIn.h"
#include "quorl/session/QuorlSession.h"
#include "ssh/HostQuorlLink.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

using namespace kestrow;
using namespace kestrow::test;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the commands (each one exec channel over SSH) that pass through.
class CountingLink final : public QuorlLink
{
public:
    explicit CountingLink(QuorlLinkPtr inner) : m_inner(std::move(inner)) {}
    Kind kind() const override { return m_inner->kind(); }
    QCoro::Task<Result<QString>> run(const QString &commandLine) override
    {
        ++channels;
        commands.append(commandLine);
        return m_inner->run(commandLine);
    }
    QCoro::Task<Result<QuorlExecResult>> exec(const QString &commandLine, qint64 maxBytes) override
    {
        ++channels;
        commands.append(commandLine);
        return m_inner->exec(commandLine, maxBytes);
    }
    QuorlDuplexRun *duplex(const QString &commandLine) override { return m_inner->duplex(commandLine); }

    int channels = 0;
    QStringList commands;

private:
    QuorlLinkPtr m_inner;
};

void seed(QuorlStandIn &standIn)
{
    QJsonObject s = standIn.state();
    QJsonArray workspaces, tabs, panes;
    for (int w = 1; w <= 10; ++w) {
        const QString ws = QStringLiteral("w%1").arg(w), tab = QStringLiteral("t%1").arg(w);
        workspaces.append(QJsonObject{{"workspace_id", ws}, {"number", w}, {"active_tab_id", tab},
                                      {"focused", w == 1}});
        tabs.append(QJsonObject{{"tab_id", tab}, {"workspace_id", ws}, {"number", 1}, {"focused", true}});
        for (int p = 1; p <= 4; ++p)
            panes.append(QJsonObject{{"pane_id", QStringLiteral("p%1_%2").arg(w).arg(p)}, {"tab_id", tab},
                                     {"workspace_id", ws}, {"focused", p == 1}});
    }
    s.insert("workspaces", workspaces);
    s.insert("tabs", tabs);
    s.insert("panes", panes);
    standIn.setState(s);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void figure(const char *name, double ours, double ref, const char *unit)
{
    std::printf("figure: %s ours=%.2f %s ref=%.2f %s ratio=%.3f\n", name, ours, unit, ref, unit,
                ref > 0 ? ours / ref : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto started = TestHost::start();
    if (!started) {
        std::fprintf(stderr, "no test host: %s\n", qPrintable(started.error().message));
        return 0;
    }
    std::unique_ptr<TestHost> host = std::move(*started);
    auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
    if (!installed) {
        std::fprintf(stderr, "%s\n", qPrintable(installed.error().message));
        return 0;
    }
    std::unique_ptr<QuorlStandIn> standIn = std::move(*installed);
    seed(*standIn);

    QTemporaryDir dir;
    ssh::SshConnectOptions o;
    o.host = host->host();
    o.port = host->port();
    o.username = host->user();
    o.auth = ssh::PasswordAuth{host->password()};
    o.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
    auto client = runTask(ssh::SshClient::connect(o));
    if (!client) {
        std::fprintf(stderr, "%s\n", qPrintable(client.error().message));
        return 0;
    }
    auto counting = std::make_shared<CountingLink>(std::make_shared<HostQuorlLink>(HostLink(*client)));
    auto clock = std::make_shared<ManualSessionClock>();
    {
        QuorlSession session(QuorlClient(counting), "bench", std::nullopt, std::nullopt, std::nullopt,
                             QuorlSessionServices::standard(), clock);
        session.start();
        if (!waitUntil([&] { return session.phase().kind == QuorlSession::Phase::Kind::ready; },
                       std::chrono::seconds(30))) {
            std::fprintf(stderr, "the session did not attach\n");
            return 0;
        }
        std::printf("session: %d workspaces, %d panes in the selected tab, %d streams\n",
                    int(session.workspaces().size()), int(session.panes().size()), int(session.streamIds().size()));

        const int cycles = 10;
        std::vector<double> times;
        int channels = 0;
        for (int i = 0; i < cycles; ++i) {
            waitUntil([&] { return clock->waiting() > 0; });
            const int before = session.pollCycles();
            const int channelsBefore = counting->channels;
            counting->commands.clear();
            const auto t0 = Clock::now();
            clock->advance(std::chrono::seconds(2));
            waitUntil([&] { return session.pollCycles() > before; }, std::chrono::seconds(30));
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            channels = counting->channels - channelsBefore;
        }
        const QStringList cycleCommands = counting->commands;
        session.close();

        // The same number of commands through one OpenSSH master connection.
        QStringList ssh = host->sshCommand({QStringLiteral("true")});
        const QString control = dir.filePath(QStringLiteral("cm"));
        ssh.insert(1, QStringLiteral("-o"));
        ssh.insert(2, QStringLiteral("ControlMaster=auto"));
        ssh.insert(3, QStringLiteral("-o"));
        ssh.insert(4, QStringLiteral("ControlPath=") + control);
        ssh.insert(5, QStringLiteral("-o"));
        ssh.insert(6, QStringLiteral("ControlPersist=60"));
        auto runSsh = [&](const QString &command = QString()) {
            QProcess p;
            QStringList args = ssh.mid(1);
            if (!command.isEmpty())
                args.last() = command;
            p.start(ssh.first(), args);
            p.waitForFinished(30000);
            return p.exitCode() == 0;
        };
        if (!runSsh()) { // opens the master
            std::fprintf(stderr, "ssh through a master connection failed\n");
            return 0;
        }
        std::vector<double> refTimes;
        for (int i = 0; i < cycles; ++i) {
            const auto t0 = Clock::now();
            for (int c = 0; c < channels; ++c)
                runSsh();
            refTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        // The cycle's own quorl commands through the master: the host's share.
        std::vector<double> sameTimes;
        for (int i = 0; i < cycles; ++i) {
            const auto t0 = Clock::now();
            for (const QString &command : cycleCommands)
                runSsh(command);
            sameTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        QProcess::execute(ssh.first(), QStringList{"-o", "ControlPath=" + control, "-O", "exit", "-F", "/dev/null",
                                                   QStringLiteral("%1@127.0.0.1").arg(host->user())});

        figure("session_poll_cycle_wall", median(times), median(refTimes), "ms");
        figure("session_poll_cycle_wall_vs_same_commands", median(times), median(sameTimes), "ms");
        // A count with no reference of its own: reported, not compared.
        std::printf("session: %d exec channels per poll cycle\n", channels);
    }
    standIn.reset();
    return 0;
}
