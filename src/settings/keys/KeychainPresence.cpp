#include "settings/keys/KeychainPresence.h"

#include "connections/KeychainStore.h"
#include "platform/BlockingPool.h"

#include <QFutureWatcher>

namespace kestrow {

namespace {
struct Answer {
    KeychainPresence::State state;
    QString problem;
};
} // namespace

KeychainPresence::KeychainPresence(QObject *parent) : QObject(parent) {}

void KeychainPresence::refresh(const QStringList &accounts)
{
    const quint64 generation = ++m_generation;
    m_settled = false;
    auto *watcher = new QFutureWatcher<QHash<QString, Answer>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_generation)
            return; // a newer question is on its way
        const auto answers = watcher->result();
        m_states.clear();
        m_problems.clear();
        for (auto it = answers.begin(); it != answers.end(); ++it) {
            m_states.insert(it.key(), it->state);
            if (!it->problem.isEmpty())
                m_problems.insert(it.key(), it->problem);
        }
        m_settled = true;
        emit changed();
    });
    // The keyring answers over D-Bus and may wait until its deadline.
    watcher->setFuture(BlockingPool::run([accounts] {
        QHash<QString, Answer> out;
        for (const QString &account : accounts) {
            auto present = keychainContains(account);
            if (!present)
                out.insert(account, {State::Unavailable, present.error().message});
            else
                out.insert(account, {*present ? State::Stored : State::Missing, {}});
        }
        return out;
    }));
}

} // namespace kestrow
