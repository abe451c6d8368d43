#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

namespace kestrow {

// The key-value store that the user's computers share records through: a
// flat map of text keys to values. Calls are synchronous and main-thread
// only. `changedExternally` tells that entries changed under the store's
// feet (another computer's writes arriving); a store whose entries only this
// process changes never emits it.
class CloudKeyValueStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CloudKeyValueStore() override = default;

    // Stores the text under the key; no value removes the entry.
    virtual void setString(const std::optional<QString> &value, const QString &key) = 0;
    virtual void removeObject(const QString &key) = 0;
    // Every entry of the store.
    virtual QVariantMap dictionaryRepresentation() const = 0;
    // Asks the store to exchange changes with the other computers now.
    virtual bool synchronize() = 0;

signals:
    void changedExternally();
};

// A store in memory (tests, previews).
class InMemoryKeyValueStore : public CloudKeyValueStore {
    Q_OBJECT
public:
    using CloudKeyValueStore::CloudKeyValueStore;

    void setString(const std::optional<QString> &value, const QString &key) override;
    void removeObject(const QString &key) override;
    QVariantMap dictionaryRepresentation() const override { return m_entries; }
    bool synchronize() override;

    // Any value, as another writer would leave it (tests).
    void setValue(const QString &key, const QVariant &value) { m_entries.insert(key, value); }
    // Every call, in order: "set <key>", "remove <key>", "synchronize".
    const QStringList &calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }

private:
    QVariantMap m_entries;
    QStringList m_calls;
};

} // namespace kestrow
