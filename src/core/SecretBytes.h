#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <openssl/crypto.h>

namespace kestrow {

// Overwrites a secret's bytes and empties it, when this is the only holder of
// its buffer. A buffer shared with another copy (or raw data that isn't ours)
// is only let go: wiping it would change the other holder's value, and its
// last holder wipes it. The allocation is kept, so the zeros stay in it until
// the array itself goes.
inline void wipe(QByteArray &bytes)
{
    if (bytes.isDetached() && !bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    if (bytes.isDetached())
        bytes.truncate(0);
    else
        bytes = QByteArray();
}

inline void wipe(QString &text)
{
    if (text.isDetached() && !text.isEmpty())
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    if (text.isDetached())
        text.truncate(0);
    else
        text = QString();
}

// A byte array for secrets (passphrases, decrypted key sections): its last
// holder wipes it when it goes. Copies share one buffer, as QByteArray does.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    explicit SecretBytes(const QString &text) : m_bytes(text.toUtf8()) {}
    SecretBytes(const SecretBytes &) = default;
    SecretBytes(SecretBytes &&) noexcept = default;
    SecretBytes &operator=(const SecretBytes &other)
    {
        if (this != &other) {
            wipe(m_bytes);
            m_bytes = other.m_bytes;
        }
        return *this;
    }
    SecretBytes &operator=(SecretBytes &&other) noexcept
    {
        if (this != &other) {
            wipe(m_bytes);
            m_bytes = std::move(other.m_bytes);
        }
        return *this;
    }
    ~SecretBytes() { wipe(m_bytes); }

    const QByteArray &bytes() const { return m_bytes; }
    QByteArrayView view() const { return m_bytes; }
    // Writable bytes; detaches first, so a shared buffer is copied (and the
    // copy is wiped with this holder).
    char *data() { return m_bytes.data(); }
    qsizetype size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }

private:
    QByteArray m_bytes;
};

} // namespace kestrow
