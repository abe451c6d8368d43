#pragma once

#include "link/app/GosswayError.h"
#include "link/app/GosswayRecords.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrow {

// The bridge-server family of the C interface, as one record so tests can
// answer in the library's place. Strings handed back are released with
// gossway_free, so substitutes allocate them with malloc.
struct GosswayServerCalls {
    std::function<char *(int timeoutMs, char **err)> genkey;
    std::function<int64_t(const char *identity, const char *allowed, int servePort, int targetPort, int timeoutMs,
                          char **err)>
        start;
    std::function<int(int64_t handle, const char *allowed, char **err)> setAllowed;
    std::function<char *(int64_t handle)> status;
    std::function<void(int64_t handle)> stop;

    // The library's own functions.
    static GosswayServerCalls library();
};

// One running bridge server. Stopped exactly once: by the first `stop`, or
// when the last reference goes.
class GosswayServer {
public:
    ~GosswayServer();
    GosswayServer(const GosswayServer &) = delete;
    GosswayServer &operator=(const GosswayServer &) = delete;

    // Blocks while the library brings the server up; run it through
    // `blocking`. A server whose first status cannot be read is stopped
    // before the error returns, so a failed start leaves nothing running.
    static GosswayResult<std::shared_ptr<GosswayServer>>
    start(const QString &identity, const QString &allowed, int servePort, int targetPort, int timeoutMs,
          GosswayServerCalls calls = GosswayServerCalls::library());

    qint64 handle() const { return m_handle; }
    QString address() const { return m_address; }

    // Replaces the allowed keys (joined with ","; none admits no client).
    GosswayResult<> setAllowed(const QStringList &keys);
    // The status now; none when the library no longer holds the handle or
    // its answer does not decode.
    std::optional<GosswayServerStatus> status() const;
    // Returns at once; the library's stop runs on a worker thread.
    void stop();
    bool isStopped() const;

private:
    GosswayServer(qint64 handle, QString address, GosswayServerCalls calls);

    qint64 m_handle = 0;
    QString m_address;
    GosswayServerCalls m_calls;
    mutable std::mutex m_lock;
    bool m_stopped = false;
};

// A new server identity; the library looks for the nearest relay region, so
// this waits up to the time-out, off the calling thread.
QFuture<GosswayResult<GosswayServerIdentity>> generateGosswayServerIdentity(
    double timeoutSeconds, GosswayServerCalls calls = GosswayServerCalls::library());

} // namespace kestrow
