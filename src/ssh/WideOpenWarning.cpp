#include "ssh/WideOpenWarning.h"

#include "platform/UserDefaults.h"

#include <QJsonArray>

namespace kestrow {

const QString WideOpenWarning::kAcknowledgedKey = QStringLiteral("gosswayWideOpenAcknowledged");

QString WideOpenWarning::message() const
{
    return message(host, nodeKey);
}

QString WideOpenWarning::message(const QString &host, const std::optional<QString> &nodeKey)
{
    // Concatenated, never a format: the host and key come from outside.
    QString text = host
        + QStringLiteral("’s DNS TXT record is public. Kestrow tried it as a stranger — a brand-new Gossway key and no "
                         "SSH credentials — and the server let it in. Anyone who reads that record can do the same. On "
                         "the server, allow only your device (gossway serve --allow=")
        + nodeKey.value_or(QStringLiteral("nodekey:…"))
        + QStringLiteral(" …) or require SSH keys (--ssh-authorized-keys).");
    if (!nodeKey)
        text += QStringLiteral(" Create a key in Settings → Gossway Keys.");
    return text;
}

void WideOpenWarning::acknowledge(const QString &host, UserDefaults &defaults)
{
    const QJsonArray stored = defaults.value(kAcknowledgedKey).toArray();
    QJsonArray list;
    list.append(host);
    for (const QJsonValue &v : stored) {
        if (v.toString() == host)
            return;
        list.append(v);
    }
    defaults.setValue(kAcknowledgedKey, list);
}

} // namespace kestrow
