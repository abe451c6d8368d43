#include "update/UpdateChecker.h"

#include "core/CoAwait.h"
#include "platform/BoundedReply.h"

#include "connections/BundleInfo.h"
#include "core/BuildInfo.h"

#include <QCoroNetwork>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

namespace kestrow {

namespace {
constexpr qint64 kActivationSpacingMs = 30 * 1000;
constexpr int kHourMs = 3600 * 1000;
// A feed lists a handful of builds; anything past this is not one.
constexpr qint64 kFeedLimit = qint64(4) * 1024 * 1024;
} // namespace

UpdateChecker::Services UpdateChecker::Services::live()
{
    Services services;
    QJsonObject info;
    info.insert(QStringLiteral("KestrowDistribution"), QString::fromUtf8(BuildInfo::kDistribution));
    services.channel = distributionFromInfo(info, false);
    const QString slug = QString::fromUtf8(BuildInfo::kBranchSlug);
    services.branchSlug = validBranchSlug(slug.isEmpty() ? std::nullopt : std::optional<QString>(slug));
    services.installedBuild = appBuildNumber();
    services.store = TrackStore{UserDefaults::standard()};
    services.hosts = UpdateHosts::builtIn();
    services.installer = [](UpdateFeed feed, UpdateProgress progress, std::function<void()> installing) {
        return UpdateInstaller::install(std::move(feed), UpdateInstallEnvironment::live(), std::move(progress),
                                        std::move(installing));
    };
    return services;
}

UpdateChecker::UpdateChecker(Services services, QObject *parent)
    : QObject(parent), m_services(std::move(services)), m_network(new QNetworkAccessManager(this))
{
    if (!m_services.store.defaults)
        m_services.store.defaults = UserDefaults::inMemory();
    if (!m_services.now)
        m_services.now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!m_services.feedResolver) {
        const UpdateHosts hosts = m_services.hosts;
        const AppDistribution channel = m_services.channel;
        m_services.feedResolver = [hosts, channel](const ReleaseTrack &track) { return feedURL(hosts, channel, track); };
    }
    m_track = m_services.store.currentTrack(m_services.branchSlug);
    m_timer.setInterval(kHourMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &UpdateChecker::check);
}

UpdateChecker::~UpdateChecker() = default;

UpdateChecker *UpdateChecker::shared()
{
    static QPointer<UpdateChecker> instance;
    if (!instance)
        instance = new UpdateChecker(Services::live(), qApp);
    return instance;
}

void UpdateChecker::setState(UpdateState state)
{
    if (m_state == state)
        return;
    m_state = std::move(state);
    emit changed();
}

void UpdateChecker::setRegressionAcknowledgedBuild(std::optional<QString> build)
{
    if (m_acknowledged == build)
        return;
    m_acknowledged = std::move(build);
    emit changed();
}

bool UpdateChecker::showsRegressionNotice() const
{
    return m_state.kind == UpdateState::Kind::regressed && m_state.feed
           && (!m_acknowledged || *m_acknowledged != m_state.feed->build);
}

void UpdateChecker::start()
{
    if (!updatesItself(m_services.channel))
        return;
    checkIfDue();
    m_timer.start();
}

void UpdateChecker::checkIfDue()
{
    if (!updatesItself(m_services.channel))
        return;
    if (m_lastCheck) {
        const qint64 elapsed = m_lastCheck->msecsTo(m_services.now());
        if (elapsed < kActivationSpacingMs)
            return; // a clock that went back counts as too soon as well
    }
    check();
}

void UpdateChecker::check()
{
    if (!updatesItself(m_services.channel) || m_checkRunning)
        return;
    if (m_state.kind == UpdateState::Kind::downloading || m_state.kind == UpdateState::Kind::installing)
        return;
    m_lastCheck = m_services.now();
    m_checkRunning = true;
    runCheck(++m_checkId);
}

QCoro::Task<> UpdateChecker::runCheck(qint64 id)
{
    QPointer<UpdateChecker> self(this);
    auto pass = performCheck();
    co_await std::move(pass);
    // A check that setTrack abandoned leaves its successor's mark alone.
    if (self && m_checkId == id)
        m_checkRunning = false;
}

QCoro::Task<> UpdateChecker::performCheck()
{
    QPointer<UpdateChecker> self(this);
    for (;;) {
        const qint64 generation = m_generation;
        const ReleaseTrack track = m_track;
        setState(UpdateState::checking());

        QNetworkRequest request(m_services.feedResolver(track));
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setTransferTimeout(10000);
        request.setHeader(QNetworkRequest::UserAgentHeader,
                          QStringLiteral("Kestrow/%1 (%2; %3; %4)")
                              .arg(appShortVersion(), m_services.installedBuild,
                                   distributionRawValue(m_services.channel), track.kindWord()));
        if (!m_services.extraCaCertificates.isEmpty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificates(m_services.extraCaCertificates);
            request.setSslConfiguration(tls);
        }
        QNetworkReply *reply = m_network->get(request);
        BoundedReply answer(reply, kFeedLimit);
        // A track switch abandons this pass: its reply is stopped and dropped.
        const auto abandon = connect(this, &UpdateChecker::changed, reply, [this, reply, generation] {
            if (m_generation != generation)
                reply->abort();
        }, Qt::QueuedConnection);
        co_await reply;
        reply->deleteLater();
        if (!self)
            co_return;
        disconnect(abandon);
        if (m_generation != generation)
            co_return;

        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (reply->error() != QNetworkReply::NoError && !status.isValid()) {
            setState(UpdateState::unavailable(reply->errorString()));
            co_return;
        }
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            if (status.toInt() == 404 && track.kind == ReleaseTrack::Kind::branch) {
                leaveBranch(track.slug);
                continue; // the beta feed, under the new generation
            }
            setState(UpdateState::unavailable(QStringLiteral("HTTP ") + QString::number(status.toInt())));
            co_return;
        }
        if (answer.tooLarge()) {
            setState(UpdateState::unavailable(
                QStringLiteral("The update feed is larger than %1 MB.").arg(kFeedLimit / (1024 * 1024))));
            co_return;
        }
        const auto feed = decodeFeed(answer.body(), feedBaseURL(m_services.hosts, m_services.channel, track));
        if (!feed) {
            setState(UpdateState::unavailable(feed.error().describe()));
            co_return;
        }
        evaluate(*feed);
        co_return;
    }
}

void UpdateChecker::evaluate(const UpdateFeed &feed)
{
    UserDefaults &defaults = *m_services.store.defaults;
    switch (compareBuilds(m_services.installedBuild, feed.build)) {
    case BuildOrder::feedNewer:
        defaults.remove(TrackKeys::switchedAtBuild);
        if (m_abandonedBuilds.contains(feed.build)) {
            setState(UpdateState::failed(
                feed, QStringLiteral("This build failed to install earlier and is not tried again until Kestrow restarts.")));
            return;
        }
        setState(UpdateState::with(UpdateState::Kind::newer, feed));
        if (m_services.installer)
            installUpdate(feed);
        return;
    case BuildOrder::feedOlder: {
        const auto switchedText = defaults.stringValue(TrackKeys::switchedAtBuild);
        const auto switched = switchedText ? parseBuildNumber(*switchedText) : std::nullopt;
        const auto offered = parseBuildNumber(feed.build);
        if (switched && offered && *offered < *switched)
            setState(UpdateState::with(UpdateState::Kind::awaitingTrack, feed));
        else
            setState(UpdateState::with(UpdateState::Kind::regressed, feed));
        return;
    }
    case BuildOrder::same:
    case BuildOrder::notComparable:
        setState(UpdateState::current());
        defaults.remove(TrackKeys::switchedAtBuild);
        return;
    }
}

void UpdateChecker::leaveBranch(const QString &slug)
{
    UserDefaults &defaults = *m_services.store.defaults;
    defaults.setValue(TrackKeys::leftBranch, slug);
    defaults.setValue(TrackKeys::track, QStringLiteral("beta"));
    defaults.setValue(TrackKeys::switchedAtBuild, m_services.installedBuild);
    ++m_generation;
    m_track = ReleaseTrack::makeBeta();
    setState(UpdateState::idle());
}

void UpdateChecker::setTrack(const ReleaseTrack &track)
{
    if (track == m_track)
        return;
    UserDefaults &defaults = *m_services.store.defaults;
    if (track.kind == ReleaseTrack::Kind::branch) {
        if (!m_services.branchSlug || track.slug != *m_services.branchSlug)
            return;
        defaults.remove(TrackKeys::leftBranch);
    } else {
        defaults.setValue(TrackKeys::track, track.kindWord());
        if (m_services.branchSlug)
            defaults.setValue(TrackKeys::leftBranch, *m_services.branchSlug);
    }
    defaults.setValue(TrackKeys::switchedAtBuild, m_services.installedBuild);
    // A download of the old track's build stops; an installation past its
    // download runs on, and the installer refuses a second one meanwhile.
    UpdateInstaller::cancelDownload();
    m_checkRunning = false;
    ++m_checkId;
    ++m_generation;
    m_track = track;
    m_lastCheck.reset();
    setState(UpdateState::idle());
    emit changed(); // the track changed even where the state did not
    check();
}

QCoro::Task<> UpdateChecker::installUpdate(UpdateFeed feed)
{
    QPointer<UpdateChecker> self(this);
    const qint64 generation = m_generation;
    const auto current = [self, generation] { return self && self->m_generation == generation; };
    UpdateProgress onProgress = [self, current, feed](qint64 received, qint64 total) {
        if (current())
            self->setState(UpdateState::downloading(feed, received, total));
    };
    std::function<void()> onInstalling = [self, current, feed] {
        if (current())
            self->setState(UpdateState::with(UpdateState::Kind::installing, feed));
    };
    KESTROW_CO_AWAIT(const Result<> result, m_services.installer(feed, onProgress, onInstalling));
    if (result || !current())
        co_return;
    const int code = result.error().code;
    if (code == int(UpdateInstallErrorKind::alreadyRunning) || code == int(UpdateInstallErrorKind::cancelled))
        co_return; // this attempt never ran, or a track switch stopped it
    m_abandonedBuilds.insert(feed.build);
    setState(UpdateState::failed(feed, result.error().message));
}

} // namespace kestrow
