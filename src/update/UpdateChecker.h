#pragma once

#include "update/ReleaseTrack.h"
#include "update/UpdateFeed.h"
#include "update/UpdateInstaller.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QTimer>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace kestrow {

// The outcome of the last check or installation step.
struct UpdateState {
    enum class Kind { unavailable, newer, regressed, awaitingTrack, downloading, installing, failed, idle, checking, current };
    Kind kind = Kind::idle;
    std::optional<UpdateFeed> feed;
    QString text;        // unavailable, failed
    qint64 received = 0; // downloading
    qint64 total = 0;

    static UpdateState idle() { return {}; }
    static UpdateState checking() { return {Kind::checking, {}, {}, 0, 0}; }
    static UpdateState current() { return {Kind::current, {}, {}, 0, 0}; }
    static UpdateState unavailable(QString t) { return {Kind::unavailable, {}, std::move(t), 0, 0}; }
    static UpdateState with(Kind k, UpdateFeed f) { return {k, std::move(f), {}, 0, 0}; }
    static UpdateState failed(UpdateFeed f, QString t) { return {Kind::failed, std::move(f), std::move(t), 0, 0}; }
    static UpdateState downloading(UpdateFeed f, qint64 r, qint64 t) { return {Kind::downloading, std::move(f), {}, r, t}; }

    friend bool operator==(const UpdateState &, const UpdateState &) = default;
};

// Decides whether the release track offers a newer build and hands it to the
// installer. Lives on the main thread; checks only in self-updating builds.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    using Installer = std::function<QCoro::Task<Result<>>(UpdateFeed, UpdateProgress, std::function<void()>)>;

    struct Services {
        AppDistribution channel = AppDistribution::store;
        std::optional<QString> branchSlug;
        QString installedBuild;
        TrackStore store;
        std::function<QUrl(const ReleaseTrack &)> feedResolver; // default: feedURL of the channel
        UpdateHosts hosts;
        // Certificates trusted besides the system's (tests pass their own CA).
        QList<QSslCertificate> extraCaCertificates;
        Installer installer; // empty: found builds are not installed
        std::function<QDateTime()> now;

        // The application's: build settings, the standard user defaults, the
        // real installer.
        static Services live();
    };

    explicit UpdateChecker(Services services, QObject *parent = nullptr);
    ~UpdateChecker() override;

    // The application's checker, made on first use.
    static UpdateChecker *shared();

    const UpdateState &state() const { return m_state; }
    const ReleaseTrack &track() const { return m_track; }
    std::optional<QString> regressionAcknowledgedBuild() const { return m_acknowledged; }
    void setRegressionAcknowledgedBuild(std::optional<QString> build);
    bool showsRegressionNotice() const;
    AppDistribution channel() const { return m_services.channel; }
    std::optional<QString> branchSlug() const { return m_services.branchSlug; }
    QString installedBuild() const { return m_services.installedBuild; }

    // The launch check plus the hourly timer; the shell calls checkIfDue on activation.
    void start();
    void checkIfDue();
    void check();
    void setTrack(const ReleaseTrack &track);

    bool isCheckRunning() const { return m_checkRunning; }

signals:
    void changed();

private:
    QCoro::Task<> runCheck(qint64 id);
    QCoro::Task<> performCheck();
    void evaluate(const UpdateFeed &feed);
    void leaveBranch(const QString &slug);
    QCoro::Task<> installUpdate(UpdateFeed feed);
    void setState(UpdateState state);

    Services m_services;
    UpdateState m_state;
    std::optional<QString> m_acknowledged;
    ReleaseTrack m_track;
    QSet<QString> m_abandonedBuilds;
    qint64 m_generation = 0;
    std::optional<QDateTime> m_lastCheck;
    bool m_checkRunning = false;
    qint64 m_checkId = 0;
    QTimer m_timer;
    QNetworkAccessManager *m_network = nullptr;
};

} // namespace kestrow
