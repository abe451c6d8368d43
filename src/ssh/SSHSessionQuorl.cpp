// The quorl entry of a session: what the tab shows once the host link works —
// the host's quorl session, a choice of session or of quorl binary, the
// quorl-missing screen or a plain shell.
#include "ssh/SSHSession.h"

#include "platform/UserDefaults.h"
#include "quorl/session/QuorlSession.h"
#include "ssh/HostQuorlLink.h"

namespace kestrow {

namespace {

bool usableQuorlPath(const std::optional<QString> &path)
{
    return path && path->startsWith(QLatin1Char('/')) && path->size() >= 2;
}

} // namespace

void SSHSession::fillQuorlEntryServices(Services &services)
{
    if (!services.localHost)
        services.localHost = [] { return LocalHost::current(); };
    if (!services.bundledVersion)
        services.bundledVersion = [](QString path) { return QuorlClient::bundledVersion(std::move(path)); };
    if (!services.macRecord)
        services.macRecord = [](QUuid id) { return cloudMacRecord(id); }; // what sync holds
}

UserDefaults &SSHSession::choiceDefaults()
{
    if (!m_services.defaults)
        m_services.defaults = UserDefaults::standard();
    return *m_services.defaults;
}

QCoro::Task<void> SSHSession::enterQuorl(QuorlDetection detection)
{
    if (!m_link)
        co_return;
    m_quorlDetection = detection;
    if (detection.installed) {
        if (m_mode.kind == Mode::Kind::quorl) {
            // A reconnecting or restored tab goes straight back to its session.
            openQuorlSession(m_mode.session);
            co_return;
        }
        if (m_mode.kind == Mode::Kind::plainTerminal && !m_quorlBinDir) {
            useShellInstead();
            co_return;
        }
        const QuorlClient client(std::make_shared<HostQuorlLink>(*m_link), std::nullopt, m_quorlBinDir,
                                 m_quorlBinDirFirst);
        const qint64 generation = m_connectGeneration;
        QPointer<SSHSession> self(this);
        const auto listed = co_await client.listSessions();
        // A list that arrives after a disconnect belongs to no connection.
        if (!self || !isCurrent(generation) || !m_link)
            co_return;
        // A listing that fails reads as no sessions: the default one opens.
        const auto choosable = QuorlSessionInfo::choosableSessions(listed ? *listed : QList<QuorlSessionInfo>());
        if (choosable)
            publish(Field::quorlEntry, m_quorlEntry, std::optional<QuorlEntryState>(QuorlEntryState::choose(*choosable)));
        else
            openQuorlSession(std::nullopt);
        co_return;
    }
    if (m_mode.kind == Mode::Kind::plainTerminal || m_link->isLocal()) {
        useShellInstead();
        co_return;
    }
    publish(Field::quorlEntry, m_quorlEntry, std::optional<QuorlEntryState>(QuorlEntryState::missing()));
}

QCoro::Task<void> SSHSession::resolveLocalQuorl(SSHConnectionInfo info, qint64 generation)
{
    // This Mac: no SSH; commands run as local processes. The built-in quorl
    // goes last on PATH so an installed one found earlier wins.
    m_link.emplace(m_services.localHost());
    publish(Field::statusMessage, m_statusMessage, std::optional<QString>(QStringLiteral("Checking for quorl…")));
    m_quorlBinDir = QuorlClient::binDirectory(info.quorlPath);
    m_quorlBinDirFirst = false;

    QPointer<SSHSession> self(this);
    QuorlDetection detection = co_await m_services.detectQuorl(*m_link, m_quorlBinDir, false);
    if (!self || !isCurrent(generation))
        co_return;

    QuorlVersionChoice::Decision decision = QuorlVersionChoice::UseDetected{};
    if (usableQuorlPath(info.quorlPath) && detection.installed && detection.path != info.quorlPath) {
        const std::optional<QString> bundled = co_await m_services.bundledVersion(*info.quorlPath);
        if (!self || !isCurrent(generation))
            co_return;
        decision = QuorlVersionChoice::decide(detection.path, detection.version, *info.quorlPath, bundled,
                                              QuorlVersionChoice::Stored::load(choiceDefaults()));
    }

    if (const auto *question = std::get_if<QuorlVersionChoice::Question>(&decision)) {
        markConnected();
        startHeartbeat(std::chrono::seconds(20), true);
        m_quorlDetection = detection;
        publish(Field::quorlEntry, m_quorlEntry, std::optional<QuorlEntryState>(QuorlEntryState::chooseQuorl(*question)));
        co_return;
    }
    const auto *pick = std::get_if<QuorlVersionChoice::Pick>(&decision);
    if (pick && *pick == QuorlVersionChoice::Pick::bundled) {
        m_quorlBinDirFirst = true;
        detection = co_await m_services.detectQuorl(*m_link, m_quorlBinDir, true);
        if (!self || !isCurrent(generation))
            co_return;
    }
    markConnected();
    startHeartbeat(std::chrono::seconds(20), true);
    co_await enterQuorl(detection);
}

void SSHSession::answerQuorlChoice(QuorlVersionChoice::Pick pick)
{
    if (!m_quorlEntry || m_quorlEntry->kind != QuorlEntryState::Kind::chooseQuorl || !m_link || !m_lastInfo)
        return;
    const QuorlVersionChoice::Question question = m_quorlEntry->question;
    QuorlVersionChoice::Stored::save(choiceDefaults(), question, pick);
    publish(Field::quorlEntry, m_quorlEntry, std::optional<QuorlEntryState>());
    QuorlDetection detection;
    if (m_quorlDetection) {
        detection = *m_quorlDetection;
    } else {
        detection.installed = true;
        detection.version = question.installedVersion;
        detection.path = question.installedPath;
    }
    (void)applyQuorlChoice(pick, detection, m_connectGeneration);
}

QCoro::Task<void> SSHSession::applyQuorlChoice(QuorlVersionChoice::Pick pick, QuorlDetection detection,
                                               qint64 generation)
{
    QPointer<SSHSession> self(this);
    if (pick == QuorlVersionChoice::Pick::bundled) {
        if (!m_link)
            co_return;
        m_quorlBinDirFirst = true;
        detection = co_await m_services.detectQuorl(*m_link, m_quorlBinDir, true);
        if (!self)
            co_return;
    }
    if (!isCurrent(generation))
        co_return;
    co_await enterQuorl(detection);
}

QString SSHSession::connectionLabel(const SSHConnectionInfo &info, const std::optional<QString> &sessionName)
{
    QString label;
    if (info.myMac)
        label = info.myMac->name;
    else if (info.transport.kind() == SSHConnectionInfo::Transport::Kind::Local)
        label = info.displayName.value_or(QStringLiteral("This Computer"));
    else
        label = info.username + QLatin1Char('@') + info.host;
    if (sessionName && *sessionName != QLatin1String("default"))
        label += QStringLiteral(" · ") + *sessionName;
    return label;
}

QString SSHSession::hostKey(const SSHConnectionInfo &info)
{
    if (info.transport.kind() == SSHConnectionInfo::Transport::Kind::Local)
        return QStringLiteral("local");
    return info.username + QLatin1Char('@') + info.host + QLatin1Char(':') + QString::number(info.port);
}

void SSHSession::openQuorlSession(std::optional<QString> sessionName)
{
    if (!m_link || !m_lastInfo)
        return;
    publish(Field::mode, m_mode, Mode::quorl(sessionName));
    QuorlClient client(std::make_shared<HostQuorlLink>(*m_link), sessionName, m_quorlBinDir, m_quorlBinDirFirst);
    auto *session = new QuorlSession(std::move(client), connectionLabel(*m_lastInfo, sessionName), hostKey(*m_lastInfo),
                                     m_quorlDetection, m_restoreSnapshot, m_services.quorlServices());
    session->setParent(this);
    publish(Field::quorlEntry, m_quorlEntry, std::optional<QuorlEntryState>());
    QPointer<SSHSession> self(this);
    session->setRemoteDesktop([self]() -> RemoteDesktopModel * { return self ? self->remoteDesktopModel() : nullptr; });
    session->setRemoteDesktopAvailable(screenSharingAvailable());

    // One quorl session at a time: a second open replaces the first.
    QPointer<QuorlSession> previous = m_quorl;
    publish(Field::quorl, m_quorl, QPointer<QuorlSession>(session));
    if (previous) {
        previous->close();
        previous->deleteLater();
    }
    session->start();
    linkAgentSocketForQuorl();
}

void SSHSession::endQuorlAndDesktop()
{
    if (m_quorl) {
        QPointer<QuorlSession> closing = m_quorl;
        publish(Field::quorl, m_quorl, QPointer<QuorlSession>());
        closing->close();
        closing->deleteLater();
    }
    if (m_remoteDesktop) {
        m_remoteDesktop->stop();
        m_remoteDesktop.reset();
    }
}

} // namespace kestrow
