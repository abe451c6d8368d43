#include "quorl/QuorlClient.h"

#include "connections/TextTrim.h"
#include "quorl/PaneDirection.h"
#include "quorl/QuorlVersion.h"
#include "quorl/ShellWord.h"
#include "quorl/WorkspaceGroups.h"

#include <QCoroSignal>
#include <QMap>
#include <atomic>

namespace kestrow {

// --- cancellation ------------------------------------------------------------

class QuorlCancellation::State : public QObject
{
    Q_OBJECT
public:
    std::atomic_bool cancelled{false};
Q_SIGNALS:
    void fired();
};

QuorlCancellation::QuorlCancellation() : m_state(std::make_shared<State>()) {}

void QuorlCancellation::cancel() const
{
    if (!m_state->cancelled.exchange(true))
        Q_EMIT m_state->fired();
}

bool QuorlCancellation::isCancelled() const
{
    return m_state->cancelled.load();
}

QCoro::Task<> QuorlCancellation::pause(std::chrono::milliseconds duration) const
{
    if (isCancelled())
        co_return;
    std::shared_ptr<State> state = m_state;
    co_await qCoro(state.get(), &State::fired, duration);
}

std::optional<std::chrono::seconds> HeartbeatPolicy::afterProbe(bool succeeded)
{
    if (succeeded) {
        consecutiveFailures = 0;
        return std::chrono::seconds(20);
    }
    ++consecutiveFailures;
    if (consecutiveFailures >= 2)
        return std::nullopt;
    return std::chrono::seconds(5);
}

// --- command lines -------------------------------------------------------------

namespace {
const QString kBasePrefix = QStringLiteral(
    "export PATH=\"$HOME/.local/bin:$HOME/.cargo/bin:$HOME/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:$PATH\"; "
    "export QUORL_LOG=off; ");
} // namespace

const QString QuorlClient::kDetectionScript = QStringLiteral(
    "p=$(command -v quorl || true); if [ -z \"$p\" ]; then echo '__QUORL_ABSENT__'; else echo \"__QUORL_PATH__=$p\"; "
    "quorl --version 2>/dev/null; fi");
const QString QuorlClient::kServerStartScript =
    QStringLiteral("nohup quorl server >/dev/null 2>&1 < /dev/null & disown 2>/dev/null; echo started");
const QString QuorlClient::kStatusScript = QStringLiteral(
    "quorl status --json 2>/dev/null; echo; echo __QUORL_STATUS_END__; for p in $(which -a quorl 2>/dev/null || "
    "command -v quorl); do echo \"__QUORL_BIN__=$p\"; \"$p\" --version 2>/dev/null; done");

QuorlClient::QuorlClient(QuorlLinkPtr link, std::optional<QString> sessionName, std::optional<QString> binDir,
                         bool binDirFirst)
    : m_link(std::move(link)), m_sessionName(std::move(sessionName)), m_binDir(std::move(binDir)),
      m_binDirFirst(binDirFirst)
{
}

QString QuorlClient::environmentPrefix(const std::optional<QString> &dir, bool first)
{
    if (!dir || dir->isEmpty())
        return kBasePrefix;
    const QString quoted = shellQuote(*dir);
    QString prefix = kBasePrefix;
    if (first)
        prefix.replace(0, int(qstrlen("export PATH=\"")), QStringLiteral("export PATH=") + quoted + QStringLiteral("\":"));
    else
        prefix.replace(QStringLiteral(":$PATH\""), QStringLiteral(":$PATH\":") + quoted);
    return prefix;
}

QStringList QuorlClient::sessionArguments(const QStringList &words) const
{
    if (!hasSessionName())
        return words;
    return QStringList{QStringLiteral("--session"), *m_sessionName} + words;
}

QString QuorlClient::wrap(const QString &inner) const
{
    return QStringLiteral("sh -c ") + shellQuote(environmentPrefix(m_binDir, m_binDirFirst) + inner);
}

QString QuorlClient::shellCommand(const QStringList &words) const
{
    return wrap(shellJoin(QStringList{QStringLiteral("quorl")} + sessionArguments(words)));
}

QString QuorlClient::hostScript(const QString &script) const
{
    return wrap(script);
}

QString QuorlClient::paneStreamCommand(const QString &paneId, int cols, int rows) const
{
    const QStringList words = sessionArguments({QStringLiteral("terminal"), QStringLiteral("session"),
                                                QStringLiteral("control"), paneId, QStringLiteral("--takeover"),
                                                QStringLiteral("--cols"), QString::number(std::max(cols, 1)),
                                                QStringLiteral("--rows"), QString::number(std::max(rows, 1))});
    return wrap(QStringLiteral("exec quorl ") + shellJoin(words));
}

QStringList QuorlClient::tabCreateArguments(const QString &workspaceId, const std::optional<QString> &label) const
{
    QStringList words{QStringLiteral("tab"), QStringLiteral("create"), QStringLiteral("--workspace"), workspaceId,
                      QStringLiteral("--no-focus")};
    if (label && !label->isEmpty())
        words << QStringLiteral("--label") << *label;
    return words;
}

QStringList QuorlClient::worktreeArguments(const QString &verb, const QString &workspaceId, const QString &flag,
                                           const QString &value)
{
    return {QStringLiteral("worktree"), verb, QStringLiteral("--workspace"), workspaceId, flag, value,
            QStringLiteral("--no-focus")};
}

// --- host operations -------------------------------------------------------------

QCoro::Task<kestrow::Result<QuorlExecResult>> QuorlClient::collect(QString commandLine) const
{
    const QuorlLinkPtr link = m_link;
    kestrow::Result<QuorlExecResult> ran = co_await link->exec(commandLine, kReplyByteLimit);
    if (!ran && ran.error().code == kQuorlOutputTooLarge)
        co_return fail(QStringLiteral("quorl's reply is larger than %1 MiB.").arg(kReplyByteLimit / (1024 * 1024)),
                       kQuorlOutputTooLarge);
    co_return ran;
}

QCoro::Task<kestrow::Result<QString>> QuorlClient::scriptOutput(QString script) const
{
    const QuorlClient self = *this;
    kestrow::Result<QuorlExecResult> ran = co_await self.collect(self.hostScript(script));
    if (!ran)
        co_return std::unexpected(ran.error());
    if (ran->exitCode != 0) {
        const QString err = ran->stderrText();
        co_return fail(err.isEmpty() ? QStringLiteral("The command exited with code %1.").arg(ran->exitCode) : err,
                       ran->exitCode);
    }
    co_return ran->stdoutText();
}
// Each coroutine copies the client first: the caller's instance may go away
// while the host answers. Word lists are named locals, not braced temporaries
// inside co_await expressions, which g++ 12 miscompiles.

QCoro::Task<QuorlClient::Result<QString>> QuorlClient::run(QStringList words) const
{
    const QuorlClient self = *this;
    kestrow::Result<QuorlExecResult> ran = co_await self.collect(self.shellCommand(words));
    if (!ran)
        co_return std::unexpected(Failure::link(ran.error().message));
    if (ran->exitCode == 0)
        co_return ran->stdoutText();
    const QString err = ran->stderrText();
    if (auto error = QuorlDecode::peekError(err))
        co_return std::unexpected(Failure::server(*error));
    co_return std::unexpected(Failure::exit(ran->exitCode, err));
}

QCoro::Task<QuorlDetection> QuorlClient::detect() const
{
    const QuorlClient self = *this;
    kestrow::Result<QString> out = co_await self.scriptOutput(kDetectionScript);
    QuorlDetection detection;
    if (!out || out->contains(QLatin1String("__QUORL_ABSENT__")))
        co_return detection;
    const auto lines = QStringView(*out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QStringView raw : lines) {
        const QString line = text::trimSpacesAndTabs(raw.toString());
        if (line.startsWith(QLatin1String("__QUORL_PATH__="))) {
            detection.path = line.mid(line.indexOf(QLatin1Char('=')) + 1);
        } else if (line.toLower().startsWith(QLatin1String("quorl "))) {
            detection.version = line.mid(6);
        }
    }
    detection.installed = true;
    const QStringList words{QStringLiteral("workspace"), QStringLiteral("list")};
    Result<QString> listed = co_await self.run(words);
    detection.serverRunning =
        listed && QuorlDecode::result<QList<QuorlWorkspace>>(QStringLiteral("workspaces"), *listed).has_value();
    co_return detection;
}

std::shared_ptr<QuorlAttachClock> QuorlAttachClock::system()
{
    struct Steady final : QuorlAttachClock {
        std::chrono::milliseconds now() const override
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        }
        QCoro::Task<> pause(std::chrono::milliseconds duration, QuorlCancellation cancel) override
        {
            co_await cancel.pause(duration);
        }
    };
    static const std::shared_ptr<QuorlAttachClock> clock = std::make_shared<Steady>();
    return clock;
}

QCoro::Task<QuorlClient::AttachOutcome> QuorlClient::loadWorkspaces(std::chrono::milliseconds deadline,
                                                                     QuorlCancellation cancel,
                                                                     std::shared_ptr<QuorlAttachClock> clock) const
{
    const QuorlClient self = *this;
    const QStringList list{QStringLiteral("workspace"), QStringLiteral("list")};
    const QString key = QStringLiteral("workspaces");

    Result<QString> first = co_await self.run(list);
    std::optional<Failure> failure;
    if (first) {
        auto decoded = QuorlDecode::result<QList<QuorlWorkspace>>(key, *first);
        if (decoded)
            co_return AttachOutcome{AttachOutcome::Kind::ready, std::nullopt};
        failure = decoded.error();
    } else {
        failure = first.error();
    }
    if (failure->kind == Failure::Kind::server && failure->error.code == QLatin1String("protocol_mismatch")) {
        QuorlProtocolMismatch facts = co_await self.status(failure->description());
        co_return AttachOutcome{AttachOutcome::Kind::protocolMismatch, std::move(facts)};
    }
    if (self.m_sessionName)
        co_return AttachOutcome{AttachOutcome::Kind::notRunning, std::nullopt};

    (void)co_await self.scriptOutput(kServerStartScript);
    const std::chrono::milliseconds until = clock->now() + deadline;
    const QString command = self.shellCommand(list);
    while (!cancel.isCancelled() && clock->now() < until) {
        kestrow::Result<QuorlExecResult> ran = co_await self.collect(command);
        if (ran && ran->exitCode == 0
            && QuorlDecode::result<QList<QuorlWorkspace>>(key, ran->stdoutText()).has_value())
            co_return AttachOutcome{AttachOutcome::Kind::ready, std::nullopt};
        if (cancel.isCancelled())
            break;
        co_await clock->pause(std::chrono::milliseconds(400), cancel);
    }
    co_return AttachOutcome{AttachOutcome::Kind::notRunning, std::nullopt};
}

QCoro::Task<QuorlProtocolMismatch> QuorlClient::status(QString message) const
{
    const QuorlClient self = *this;
    kestrow::Result<QuorlExecResult> ran = co_await self.collect(self.hostScript(kStatusScript));
    const QString out = ran ? ran->stdoutText() : QString();
    const QStringList pieces = out.split(QStringLiteral("__QUORL_STATUS_END__"));
    const QString statusText = pieces.value(0);
    const QString binariesText = pieces.value(1);
    co_return QuorlProtocolMismatch::make(statusText, message, QuorlProtocolMismatch::parseBinaries(binariesText),
                                          self.m_binDir);
}

QCoro::Task<QuorlClient::Result<QList<QuorlSessionInfo>>> QuorlClient::listSessions() const
{
    const QuorlClient self = *this;
    const QString script = shellJoin({QStringLiteral("quorl"), QStringLiteral("session"), QStringLiteral("list"),
                                      QStringLiteral("--json")});
    kestrow::Result<QString> out = co_await self.scriptOutput(script);
    if (!out)
        co_return std::unexpected(Failure::link(out.error().message));
    co_return QuorlDecode::decodeSessions(*out);
}

namespace {
template <class T>
QuorlDecode::Result<T> decodeRun(const QuorlDecode::Result<QString> &out, const QString &key)
{
    if (!out)
        return std::unexpected(out.error());
    return QuorlDecode::result<T>(key, *out);
}
} // namespace

QCoro::Task<QuorlClient::Result<QList<QuorlTab>>> QuorlClient::listTabs(QString workspaceId) const
{
    const QuorlClient self = *this;
    const QStringList words{QStringLiteral("tab"), QStringLiteral("list"), QStringLiteral("--workspace"),
                                  workspaceId};
    auto out = co_await self.run(words);
    co_return decodeRun<QList<QuorlTab>>(out, QStringLiteral("tabs"));
}

QCoro::Task<QuorlClient::Result<QList<QuorlPane>>> QuorlClient::listPanes(QString workspaceId) const
{
    const QuorlClient self = *this;
    const QStringList words{QStringLiteral("pane"), QStringLiteral("list"), QStringLiteral("--workspace"),
                                  workspaceId};
    auto out = co_await self.run(words);
    co_return decodeRun<QList<QuorlPane>>(out, QStringLiteral("panes"));
}

QCoro::Task<QuorlClient::Result<QuorlLayout>> QuorlClient::paneLayout(QString paneId) const
{
    const QuorlClient self = *this;
    const QStringList words{QStringLiteral("pane"), QStringLiteral("layout"), QStringLiteral("--pane"), paneId};
    auto out = co_await self.run(words);
    co_return decodeRun<QuorlLayout>(out, QStringLiteral("layout"));
}

bool readValue(const QJsonValue &v, QuorlClient::FocusChange &out, QString &error, const QString &path)
{
    return QuorlJson::ObjectReader(v, path, error).optional("focused_pane_id", out.focusedPaneId).ok();
}

QCoro::Task<QuorlClient::Result<void>> QuorlClient::focusPane(QString paneId, std::optional<QuorlLayout> layout) const
{
    const QuorlClient self = *this;
    if (!layout) {
        Result<QuorlLayout> fetched = co_await self.paneLayout(paneId);
        if (!fetched)
            co_return std::unexpected(fetched.error());
        if (fetched->focusedPaneId == paneId)
            co_return Result<void>();
        layout = std::move(*fetched);
    }
    PaneDirections::Rects rects;
    for (const QuorlLayoutPane &p : layout->panes)
        if (!rects.contains(p.paneId))
            rects.insert(p.paneId, p.rect);
    const auto candidates = PaneDirections::edgeNeighbors(paneId, rects);
    for (qsizetype i = 0; i < candidates.size() && i < 4; ++i) {
        const auto &[from, direction] = candidates.at(i);
        const QStringList words{QStringLiteral("pane"), QStringLiteral("focus"),
                                                 QStringLiteral("--pane"), from, QStringLiteral("--direction"),
                                                 PaneDirections::rawText(direction)};
        Result<QString> out = co_await self.run(words);
        if (!out)
            co_return std::unexpected(out.error());
        auto change = QuorlDecode::result<FocusChange>(QStringLiteral("focus"), *out);
        if (change && change->focusedPaneId == paneId)
            co_return Result<void>();
    }
    co_return Result<void>();
}

QCoro::Task<QuorlClient::Result<QuorlWorktreeList>> QuorlClient::listWorktrees(QString workspaceId) const
{
    const QuorlClient self = *this;
    const QStringList words{QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--workspace"),
                                  workspaceId};
    auto out = co_await self.run(words);
    auto source = decodeRun<QuorlWorktreeSource>(out, QStringLiteral("source"));
    if (!source)
        co_return std::unexpected(source.error());
    auto worktrees = decodeRun<QList<QuorlWorktree>>(out, QStringLiteral("worktrees"));
    if (!worktrees)
        co_return std::unexpected(worktrees.error());
    co_return QuorlWorktreeList{std::move(*source), std::move(*worktrees)};
}

namespace {
QuorlDecode::Result<QuorlClient::CreatedWorkspace> decodeCreated(const QuorlDecode::Result<QString> &out)
{
    auto workspace = decodeRun<QuorlWorkspace>(out, QStringLiteral("workspace"));
    if (!workspace)
        return std::unexpected(workspace.error());
    auto pane = decodeRun<QuorlPane>(out, QStringLiteral("root_pane"));
    if (!pane)
        return std::unexpected(pane.error());
    return QuorlClient::CreatedWorkspace{std::move(*workspace), std::move(*pane)};
}
} // namespace

QCoro::Task<QuorlClient::Result<QuorlClient::CreatedWorkspace>> QuorlClient::createWorktree(QString workspaceId,
                                                                                           QString branch) const
{
    const QuorlClient self = *this;
    auto out = co_await self.run(worktreeArguments(QStringLiteral("create"), workspaceId, QStringLiteral("--branch"),
                                                   branch));
    co_return decodeCreated(out);
}

QCoro::Task<QuorlClient::Result<QuorlClient::OpenedWorktree>> QuorlClient::openWorktree(QString workspaceId,
                                                                                       QString path) const
{
    const QuorlClient self = *this;
    auto out = co_await self.run(worktreeArguments(QStringLiteral("open"), workspaceId, QStringLiteral("--path"), path));
    auto created = decodeCreated(out);
    if (!created)
        co_return std::unexpected(created.error());
    const auto alreadyOpen = QuorlDecode::result<bool>(QStringLiteral("already_open"), *out);
    co_return OpenedWorktree{std::move(*created), alreadyOpen.value_or(false)};
}

QCoro::Task<QuorlClient::Result<QHash<QString, QString>>> QuorlClient::headBranches(QStringList paths) const
{
    const QuorlClient self = *this;
    if (paths.isEmpty())
        co_return QHash<QString, QString>();
    kestrow::Result<QuorlExecResult> ran = co_await self.collect(self.hostScript(headBranchScript(paths)));
    if (!ran)
        co_return std::unexpected(Failure::link(ran.error().message));
    co_return parseHeadBranches(ran->stdoutText());
}

// --- the built-in quorl ----------------------------------------------------------

std::optional<QString> QuorlClient::bundledQuorlPath()
{
    return kestrow::bundledQuorlPath();
}

QCoro::Task<std::optional<QString>> QuorlClient::bundledVersion(QString path)
{
    return bundledQuorlVersion(std::move(path));
}

std::optional<QString> QuorlClient::binDirectory(const std::optional<QString> &path)
{
    return quorlBinDirectory(path);
}

} // namespace kestrow

#include "QuorlClient.moc"
