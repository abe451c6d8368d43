#include "link/app/GosswayServer.h"

#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"
#include "platform/BlockingPool.h"

#include <QThreadPool>

namespace kestrow {

GosswayServerCalls GosswayServerCalls::library()
{
    GosswayServerCalls c;
    c.genkey = [](int timeoutMs, char **err) { return gossway_server_genkey(timeoutMs, err); };
    c.start = [](const char *identity, const char *allowed, int servePort, int targetPort, int timeoutMs, char **err) {
        return gossway_server_start(identity, allowed, servePort, targetPort, timeoutMs, err);
    };
    c.setAllowed = [](int64_t handle, const char *allowed, char **err) {
        return gossway_server_set_allowed(handle, allowed, err);
    };
    c.status = [](int64_t handle) { return gossway_server_status(handle); };
    c.stop = [](int64_t handle) { gossway_server_stop(handle); };
    return c;
}

namespace {

std::optional<GosswayServerStatus> readStatus(const GosswayServerCalls &calls, qint64 handle)
{
    char *text = calls.status(handle);
    if (!text)
        return std::nullopt;
    auto taken = takeGosswayResult(text, nullptr);
    if (!taken)
        return std::nullopt;
    auto decoded = decodeGosswayJSON<GosswayServerStatus>(*taken);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace

GosswayServer::GosswayServer(qint64 handle, QString address, GosswayServerCalls calls)
    : m_handle(handle)
    , m_address(std::move(address))
    , m_calls(std::move(calls))
{
}

GosswayServer::~GosswayServer()
{
    stop();
}

GosswayResult<std::shared_ptr<GosswayServer>> GosswayServer::start(const QString &identity, const QString &allowed,
                                                                   int servePort, int targetPort, int timeoutMs,
                                                                   GosswayServerCalls calls)
{
    char *err = nullptr;
    const QByteArray identityUtf8 = identity.toUtf8();
    const QByteArray allowedUtf8 = allowed.toUtf8();
    const int64_t handle =
        calls.start(identityUtf8.constData(), allowedUtf8.constData(), servePort, targetPort, timeoutMs, &err);
    if (err) {
        auto taken = takeGosswayResult(nullptr, err);
        return std::unexpected(taken.error());
    }
    if (handle <= 0)
        return std::unexpected(GosswayError::invalidResponse());
    auto status = readStatus(calls, handle);
    if (!status) {
        calls.stop(handle);
        return std::unexpected(GosswayError::invalidResponse());
    }
    return std::shared_ptr<GosswayServer>(new GosswayServer(handle, status->address, std::move(calls)));
}

GosswayResult<> GosswayServer::setAllowed(const QStringList &keys)
{
    char *err = nullptr;
    const QByteArray joined = keys.join(u',').toUtf8();
    const int ok = m_calls.setAllowed(m_handle, joined.constData(), &err);
    if (err) {
        auto taken = takeGosswayResult(nullptr, err);
        return std::unexpected(taken.error());
    }
    if (ok == 0)
        return std::unexpected(GosswayError::invalidResponse());
    return {};
}

std::optional<GosswayServerStatus> GosswayServer::status() const
{
    return readStatus(m_calls, m_handle);
}

void GosswayServer::stop()
{
    {
        std::lock_guard lock(m_lock);
        if (std::exchange(m_stopped, true))
            return;
    }
    // The library closes every connection of the server; that never runs on
    // the caller's (main) thread.
    auto stopCall = m_calls.stop;
    const qint64 handle = m_handle;
    QThreadPool::globalInstance()->start([stopCall, handle] { stopCall(handle); });
}

bool GosswayServer::isStopped() const
{
    std::lock_guard lock(m_lock);
    return m_stopped;
}

QFuture<GosswayResult<GosswayServerIdentity>> generateGosswayServerIdentity(double timeoutSeconds,
                                                                            GosswayServerCalls calls)
{
    const int ms = gosswayMilliseconds(timeoutSeconds);
    return BlockingPool::run([calls = std::move(calls), ms]() -> GosswayResult<GosswayServerIdentity> {
        gosswaySetUp();
        char *err = nullptr;
        char *result = calls.genkey(ms, &err);
        auto taken = takeGosswayResult(result, err);
        if (!taken)
            return std::unexpected(taken.error());
        return decodeGosswayJSON<GosswayServerIdentity>(*taken);
    });
}

} // namespace kestrow
