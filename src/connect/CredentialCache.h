#pragma once

#include "connections/SavedConnection.h"
#include "core/Result.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>
#include <functional>

namespace kestrow {

// Whether each saved connection can log in from stored secrets, asked of the
// keychain off the main thread. "Absent" is kept apart from "the keyring
// could not be asked" (locked, no service), which is never shown as missing.
class CredentialCache : public QObject {
    Q_OBJECT
public:
    enum class State { Unknown, Stored, Absent, Unavailable };
    // Whether an item exists for the account; runs on the pool for blocking calls.
    using Presence = std::function<Result<bool>(const QString &account)>;

    explicit CredentialCache(Presence presence = {}, QObject *parent = nullptr);

    State state(const QUuid &id) const { return m_states.value(id, State::Unknown); }
    bool hasCredentials(const QUuid &id) const { return state(id) == State::Stored; }
    // The keyring's sentence while it can't be asked; empty otherwise.
    QString problem() const { return m_problem; }

    // Asks afresh for these entries; earlier answers stay until the new ones come.
    void refresh(const QList<SavedConnection> &entries);

signals:
    void changed();

private:
    Presence m_presence;
    QHash<QUuid, State> m_states;
    QString m_problem;
    quint64 m_generation = 0;
};

} // namespace kestrow
