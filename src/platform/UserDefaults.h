#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace kestrow {

// The user-defaults store: one JSON document of keyed values. A store backed by
// a file writes the whole document atomically on every change. Stores are
// shared per file within a process, so two models over the same file see each
// other's writes at once.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // The application's store: $XDG_CONFIG_HOME/Kestrow/defaults.json.
    static std::shared_ptr<UserDefaults> standard();
    // The one store of this process for the given file.
    static std::shared_ptr<UserDefaults> forFile(const QString &path);
    // A store that lives only in memory (tests, previews).
    static std::shared_ptr<UserDefaults> inMemory();

    ~UserDefaults() override;

    QString filePath() const { return m_path; }

    bool contains(const QString &key) const;
    QStringList keys() const { return m_doc.keys(); }
    // The stored value; QJsonValue::Undefined when absent.
    QJsonValue value(const QString &key) const;
    void setValue(const QString &key, const QJsonValue &value);
    void remove(const QString &key);

    // Typed readers: none when absent or of another kind.
    std::optional<bool> boolValue(const QString &key) const;
    // Integers only: a number with a fraction, or a text, is not an integer.
    std::optional<qint64> integerValue(const QString &key) const;
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<QString> stringValue(const QString &key) const;

    // Several values in one write of the file; an undefined value removes its key.
    void setValues(const QList<std::pair<QString, QJsonValue>> &values);

    // The path a corrupt file was moved to when this store opened, if any.
    QString setAsidePath() const { return m_setAside; }
    // The last write error, empty when the last write succeeded.
    QString lastWriteError() const { return m_writeError; }
    // False when changes stay in memory only: the file could not be read (and
    // is kept as it is), another process holds the settings folder, or the
    // last write failed.
    bool savesChanges() const { return !m_writeBlocked && m_writeError.isEmpty(); }
    // What the user should know about this store, as sentences: where a
    // damaged file was moved, and whether changes are being saved. Empty when
    // all is well.
    QString problem() const;

    // Forget every shared store (tests that point XDG folders elsewhere).
    static void resetSharedStoresForTesting();

signals:
    void valueChanged(const QString &key);
    void problemChanged();

private:
    explicit UserDefaults(QString path);
    void load();
    void save();
    bool lockFolder();

    QString m_path;
    QJsonObject m_doc;
    QString m_setAside;
    QString m_writeError;
    QString m_blockedReason;
    bool m_writeBlocked = false;
};

} // namespace kestrow
