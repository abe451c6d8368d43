#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kestrow {

// Whether the keyring holds an item for each of some accounts, asked off the
// main thread (the Secret Service answers over D-Bus and must never freeze a
// list being drawn). A keyring that cannot answer is kept apart from "no item".
class KeychainPresence : public QObject {
    Q_OBJECT
public:
    enum class State { Unknown, Stored, Missing, Unavailable };

    explicit KeychainPresence(QObject *parent = nullptr);

    // Asks afresh for these accounts; earlier answers stay until the new ones come.
    void refresh(const QStringList &accounts);

    State state(const QString &account) const { return m_states.value(account, State::Unknown); }
    // The keyring's sentence for an account it could not answer for.
    QString problem(const QString &account) const { return m_problems.value(account); }
    // True once the latest refresh has answered.
    bool isSettled() const { return m_settled; }

signals:
    void changed();

private:
    QHash<QString, State> m_states;
    QHash<QString, QString> m_problems;
    quint64 m_generation = 0;
    bool m_settled = true;
};

} // namespace kestrow
