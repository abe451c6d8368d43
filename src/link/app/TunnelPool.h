#pragma once

#include "link/app/GosswayError.h"
#include "link/app/GosswayRecords.h"
#include "link/app/GosswayTunnel.h"
#include "link/app/SharedRef.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QHash>
#include <QMetaObject>
#include <QString>
#include <QUuid>

#include <concepts>
#include <coroutine>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace kestrow {

// What the pool shares: a link tunnel with a handle for log lines, a stopped
// flag, the library's status (none when unknown or unreadable) and a stop.
template <class T>
concept PooledTunnel = requires(T &t, const T &ct) {
    { ct.handle() } -> std::convertible_to<qint64>;
    { ct.isStopped() } -> std::convertible_to<bool>;
    { ct.status() } -> std::convertible_to<std::optional<GosswayTunnelStatus>>;
    t.stop();
};

// The triple under which tunnels are shared.
struct TunnelKey {
    QString clientKey; // the identity text, or "ephemeral:" and a fresh UUID
    QString destination;
    int remotePort = 0;

    bool operator==(const TunnelKey &) const = default;
};

inline size_t qHash(const TunnelKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.clientKey, key.destination, key.remotePort);
}

// Why an acquisition gave no lease: the opening's error, or the caller gave up.
struct TunnelPoolFailure {
    bool cancelled = false;
    GosswayError error;

    QString description() const
    {
        return cancelled ? QStringLiteral("Connection cancelled.") : error.description();
    }
};

// A switch a waiting acquisition's caller may fire to give up its wait.
class TunnelWaitCancel {
public:
    TunnelWaitCancel() : m_state(std::make_shared<State>()) {}
    void cancel() const
    {
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard lock(m_state->mutex);
            if (std::exchange(m_state->cancelled, true))
                return;
            handlers.swap(m_state->handlers);
        }
        for (auto &h : handlers)
            h();
    }
    bool isCancelled() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->cancelled;
    }
    // Runs once when the switch fires, at once when it has already.
    void onCancel(std::function<void()> handler) const
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->cancelled) {
                m_state->handlers.push_back(std::move(handler));
                return;
            }
        }
        handler();
    }

private:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        std::vector<std::function<void()>> handlers;
    };
    std::shared_ptr<State> m_state;
};

template <PooledTunnel T>
class TunnelPool;

// One holder's share of a pooled tunnel. `release` may be called from any
// thread, any number of times; only the first counts, and the pool forgets
// the share a moment later on the main thread. A lease dropped without
// `release` keeps its share.
template <PooledTunnel T>
class TunnelLease {
public:
    TunnelLease(std::shared_ptr<T> tunnel, TunnelKey key, std::shared_ptr<TunnelPool<T>> pool)
        : m_tunnel(std::move(tunnel)), m_key(std::move(key)), m_pool(std::move(pool))
    {
    }

    const std::shared_ptr<T> &tunnel() const { return m_tunnel; }
    const TunnelKey &key() const { return m_key; }

    void release()
    {
        {
            std::lock_guard lock(m_lock);
            if (std::exchange(m_released, true))
                return;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [pool = m_pool, key = m_key, tunnel = m_tunnel] { pool->release(key, tunnel); }, Qt::QueuedConnection);
    }

private:
    std::shared_ptr<T> m_tunnel;
    TunnelKey m_key;
    std::shared_ptr<TunnelPool<T>> m_pool;
    std::mutex m_lock;
    bool m_released = false;
};

// Lets sessions that reach the same server with the same identity and port
// share one tunnel: the first acquisition opens it, acquisitions during the
// opening wait for that same opening, later ones join while it is healthy,
// and the last release stops it. Acquisitions without an identity never
// share. Main thread only; the opening itself runs off it.
template <PooledTunnel T>
class TunnelPool : public std::enable_shared_from_this<TunnelPool<T>> {
public:
    using Lease = TunnelLease<T>;
    using AcquireResult = std::expected<SharedRef<Lease>, TunnelPoolFailure>;
    using OpenResult = GosswayResult<SharedRef<T>>;
    using Open = std::function<QCoro::Task<OpenResult>(TunnelKey, double timeoutSeconds)>;
    using Log = std::function<void(qint64 handle, const QString &line)>;

    static std::shared_ptr<TunnelPool> make(Open open, Log log = {})
    {
        return std::shared_ptr<TunnelPool>(new TunnelPool(std::move(open), std::move(log)));
    }

    // A lease on the tunnel for (client key, destination, port); the time-out
    // (seconds) is used only when a tunnel has to be opened.
    QCoro::Task<AcquireResult> acquire(std::optional<QString> clientKey, QString destination, int remotePort,
                                       double timeoutSeconds, TunnelWaitCancel cancel = TunnelWaitCancel())
    {
        auto self = this->shared_from_this();
        const TunnelKey key{clientKey ? *clientKey
                                      : QStringLiteral("ephemeral:") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                            destination, remotePort};
        std::shared_ptr<Pending> pending;
        if (auto it = m_entries.find(key); it != m_entries.end()) {
            if (auto *live = std::get_if<Live>(&*it)) {
                std::shared_ptr<T> t = live->tunnel;
                bool up = !t->isStopped();
                if (up) {
                    const std::optional<GosswayTunnelStatus> status = t->status();
                    up = !status || status->running;
                }
                if (up) {
                    live->leases += 1;
                    log(t->handle(), QStringLiteral("tunnel #%1 shared; %2 session(s) now").arg(t->handle()).arg(live->leases));
                    co_return std::make_shared<Lease>(t, key, self);
                }
                log(t->handle(), QStringLiteral("tunnel #%1 is down; opening a new one").arg(t->handle()));
                t->stop();
                m_entries.erase(it);
            } else {
                pending = std::get<std::shared_ptr<Pending>>(*it);
            }
        }
        if (!pending) {
            pending = std::make_shared<Pending>();
            m_entries.insert(key, pending);
            runOpening(self, key, timeoutSeconds, pending);
            // An opening that finished at once has settled its entry already.
        }
        if (pending->outcome)
            co_return finish(*pending->outcome, key, self);

        // Join the opening.
        pending->waiters += 1;
        auto slot = std::make_shared<Slot>();
        pending->waiterSlots.push_back(slot);
        std::weak_ptr<Pending> weakPending = pending;
        cancel.onCancel([self, key, weakPending, slot] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, key, weakPending, slot] {
                    if (slot->value)
                        return; // the lease was handed out already
                    self->abandon(key, weakPending.lock());
                    slot->fill(std::nullopt);
                },
                Qt::QueuedConnection);
        });
        pending.reset();
        // A named awaiter: g++ 12 destroys a temporary one twice, which gave
        // back the slot's share twice and freed it under the opening.
        SlotAwaiter awaiter{slot};
        const std::optional<OpenResult> outcome = co_await awaiter;
        if (!outcome) {
            // The cancellation handler has given this share back.
            co_return std::unexpected(TunnelPoolFailure{true, {}});
        }
        co_return finish(*outcome, key, self);
    }

    // Gives back one share of `tunnel`, only while it is the key's live tunnel.
    void release(const TunnelKey &key, const std::shared_ptr<T> &tunnel)
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return;
        auto *live = std::get_if<Live>(&*it);
        if (!live || live->tunnel != tunnel)
            return;
        giveBack(it);
    }

    // The number of leases held on the key's live tunnel (0 when none); tests.
    int leaseCount(const TunnelKey &key) const
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return 0;
        const auto *live = std::get_if<Live>(&*it);
        return live ? live->leases : 0;
    }
    bool isOpening(const TunnelKey &key) const
    {
        auto it = m_entries.find(key);
        return it != m_entries.end() && std::holds_alternative<std::shared_ptr<Pending>>(*it);
    }
    qsizetype entryCount() const { return m_entries.size(); }

private:
    // Where one waiter of an opening receives its outcome (none: gave up).
    struct Slot {
        std::optional<std::optional<OpenResult>> value;
        std::coroutine_handle<> waiter;
        // True when this filled the slot (the first answer wins).
        bool fill(std::optional<OpenResult> v)
        {
            if (value)
                return false;
            value.emplace(std::move(v));
            if (auto h = std::exchange(waiter, {}))
                h.resume();
            return true;
        }
    };
    struct SlotAwaiter {
        std::shared_ptr<Slot> slot;
        bool await_ready() const noexcept { return slot->value.has_value(); }
        void await_suspend(std::coroutine_handle<> h) noexcept { slot->waiter = h; }
        std::optional<OpenResult> await_resume() { return std::move(*slot->value); }
    };
    struct Pending {
        int waiters = 0;
        std::vector<std::shared_ptr<Slot>> waiterSlots;
        std::optional<OpenResult> outcome; // set when the opening ended before anyone joined
    };
    struct Live {
        std::shared_ptr<T> tunnel;
        int leases = 0;
    };
    using Entry = std::variant<std::shared_ptr<Pending>, Live>;

    TunnelPool(Open open, Log log) : m_open(std::move(open)), m_log(std::move(log)) {}

    static QCoro::Task<void> runOpening(std::shared_ptr<TunnelPool> self, TunnelKey key, double timeoutSeconds,
                                        std::shared_ptr<Pending> pending)
    {
        OpenResult result = co_await self->m_open(key, timeoutSeconds);
        if (result)
            self->opened(key, *result);
        else
            self->openFailed(key);
        std::vector<std::shared_ptr<Slot>> waiterSlots;
        waiterSlots.swap(pending->waiterSlots);
        if (waiterSlots.empty())
            pending->outcome = result;
        for (const auto &slot : waiterSlots)
            slot->fill(result);
    }

    AcquireResult finish(const OpenResult &outcome, const TunnelKey &key, const std::shared_ptr<TunnelPool> &self)
    {
        if (!outcome)
            return std::unexpected(TunnelPoolFailure{false, outcome.error()});
        return std::make_shared<Lease>(*outcome, key, self);
    }

    void opened(const TunnelKey &key, const std::shared_ptr<T> &tunnel)
    {
        auto it = m_entries.find(key);
        auto *pending = it == m_entries.end() ? nullptr : std::get_if<std::shared_ptr<Pending>>(&*it);
        if (!pending) {
            tunnel->stop();
            return;
        }
        const int waiters = (*pending)->waiters;
        if (waiters < 1 && !(*pending)->waiterSlots.empty()) {
            log(tunnel->handle(),
                QStringLiteral("tunnel #%1 opened after every session gave up; closing").arg(tunnel->handle()));
            tunnel->stop();
            m_entries.erase(it);
            return;
        }
        // An opening that ended before its first waiter joined (at once)
        // goes live with that one waiter's share.
        *it = Live{tunnel, std::max(waiters, 1)};
    }

    void openFailed(const TunnelKey &key)
    {
        auto it = m_entries.find(key);
        if (it != m_entries.end() && std::holds_alternative<std::shared_ptr<Pending>>(*it))
            m_entries.erase(it);
    }

    void abandon(const TunnelKey &key, const std::shared_ptr<Pending> &pending)
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return;
        if (auto *p = std::get_if<std::shared_ptr<Pending>>(&*it)) {
            if (*p == pending)
                (*p)->waiters -= 1;
            return;
        }
        giveBack(it);
    }

    void giveBack(typename QHash<TunnelKey, Entry>::iterator it)
    {
        auto &live = std::get<Live>(*it);
        const std::shared_ptr<T> t = live.tunnel;
        if (live.leases > 1) {
            live.leases -= 1;
            log(t->handle(),
                QStringLiteral("tunnel #%1 released; %2 session(s) still using it").arg(t->handle()).arg(live.leases));
            return;
        }
        log(t->handle(), QStringLiteral("tunnel #%1 released; closing").arg(t->handle()));
        t->stop();
        m_entries.erase(it);
    }

    void log(qint64 handle, const QString &line) const
    {
        if (m_log)
            m_log(handle, line);
    }

    QHash<TunnelKey, Entry> m_entries;
    Open m_open;
    Log m_log;
};

using GosswayTunnelPool = TunnelPool<GosswayTunnel>;
using GosswayTunnelLease = TunnelLease<GosswayTunnel>;

// The application's one pool: it opens tunnels with `openGosswayTunnel` and
// writes its lines to the connection log.
std::shared_ptr<GosswayTunnelPool> sharedTunnelPool();

// The default opener: an "ephemeral:" key becomes the empty key (a throwaway
// identity); the start runs off the caller's thread.
QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>> openGosswayTunnel(TunnelKey key, double timeoutSeconds);

} // namespace kestrow
