#pragma once

#include "core/Result.h"

#include <QString>
#include <memory>

namespace kestrow {

// What connections use of the link library: its private-key text form, its
// destination classifier and its key reader. The link bindings install the
// real one; until then a stand-in serves.
class LinkKeyServices {
public:
    virtual ~LinkKeyServices() = default;
    // The prefix word and colon of a link private-key text (exact case).
    virtual QString privateKeyPrefix() const = 0;
    // True when the host text is a link address (not a DNS name, not invalid).
    virtual bool isLinkAddress(const QString &host) const = 0;
    // Succeeds when the text is a readable private key or key file; the error
    // carries the library's message.
    virtual Result<> checkKey(const QString &keyText) const = 0;
};

const LinkKeyServices &linkKeyServices();
// Installs the process-wide services; null restores the stand-in.
void setLinkKeyServices(std::shared_ptr<const LinkKeyServices> services);

// The stand-in: a private key is the prefix followed by 64 hexadecimal digits
// (not all zero), a key file is a JSON object whose "Private" member is one;
// a link address is a text that starts with `addressPrefix` (none when empty).
class StandInLinkKeyServices : public LinkKeyServices {
public:
    explicit StandInLinkKeyServices(QString privateKeyPrefix = QStringLiteral("privkey:"),
                                    QString addressPrefix = QString());
    QString privateKeyPrefix() const override { return m_prefix; }
    bool isLinkAddress(const QString &host) const override;
    Result<> checkKey(const QString &keyText) const override;

private:
    Result<> checkPrivateText(const QString &text) const;
    QString m_prefix;
    QString m_addressPrefix;
};

} // namespace kestrow
