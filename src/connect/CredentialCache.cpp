#include "connect/CredentialCache.h"

#include "connections/KeychainStore.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/BlockingPool.h"

#include <QCoroFuture>
#include <QPointer>

namespace kestrow {

CredentialCache::CredentialCache(Presence presence, QObject *parent)
    : QObject(parent)
    , m_presence(presence ? std::move(presence) : Presence([](const QString &a) { return keychainContains(a); }))
{
}

void CredentialCache::refresh(const QList<SavedConnection> &entries)
{
    // The accounts are worked out here, where the key directory lives; only
    // the keyring is asked, on the pool for blocking calls: it answers over
    // D-Bus and may hang until its deadline.
    struct Ask {
        QUuid id;
        QString account; // empty: decided without the keyring
        State decided = State::Stored;
    };
    QList<Ask> asks;
    for (const SavedConnection &entry : entries) {
        const CredentialNeed need = credentialNeed(entry);
        asks.append({entry.id, need.account,
                     need.kind == CredentialNeed::Kind::missing ? State::Absent : State::Stored});
    }
    const quint64 generation = ++m_generation;
    QPointer<CredentialCache> alive(this);
    auto work = [asks, presence = m_presence] {
        QHash<QUuid, State> states;
        QString problem;
        for (const Ask &ask : asks) {
            if (ask.account.isEmpty()) {
                states.insert(ask.id, ask.decided);
                continue;
            }
            // A keyring that could not be asked once is not asked again for
            // every other entry: a hung one would wait its deadline each time.
            if (!problem.isEmpty()) {
                states.insert(ask.id, State::Unavailable);
                continue;
            }
            const auto present = presence(ask.account);
            if (!present) {
                states.insert(ask.id, State::Unavailable);
                problem = present.error().message;
            } else {
                states.insert(ask.id, *present ? State::Stored : State::Absent);
            }
        }
        return std::pair(states, problem);
    };
    [](QPointer<CredentialCache> self, quint64 generation, QFuture<std::pair<QHash<QUuid, State>, QString>> future)
        -> QCoro::Task<> {
        auto [states, problem] = co_await future;
        if (!self || generation != self->m_generation)
            co_return;
        if (self->m_states == states && self->m_problem == problem)
            co_return;
        self->m_states = std::move(states);
        self->m_problem = std::move(problem);
        emit self->changed();
    }(alive, generation, BlockingPool::run(work));
}

} // namespace kestrow
