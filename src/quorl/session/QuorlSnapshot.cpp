#include "quorl/session/QuorlSnapshot.h"

namespace kestrow {

namespace {
const QString kWorkspaceId = QStringLiteral("workspaceId");
const QString kTabId = QStringLiteral("tabId");
const QString kPaneId = QStringLiteral("paneId");
const QString kInputMode = QStringLiteral("inputMode");
const QString kZoomed = QStringLiteral("zoomed");
const QString kWebPreviews = QStringLiteral("webPreviews");

// Missing or null: none; text: the id; anything else fails.
bool readId(const QJsonObject &o, const QString &key, std::optional<QString> &out)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}
} // namespace

QJsonObject QuorlSnapshot::toJson() const
{
    QJsonObject o;
    if (workspaceId)
        o.insert(kWorkspaceId, *workspaceId);
    if (tabId)
        o.insert(kTabId, *tabId);
    if (paneId)
        o.insert(kPaneId, *paneId);
    o.insert(kInputMode, rawText(inputMode));
    o.insert(kZoomed, zoomed);
    QJsonObject previews;
    for (auto it = webPreviews.constBegin(); it != webPreviews.constEnd(); ++it)
        previews.insert(it.key(), it.value().toJson());
    o.insert(kWebPreviews, previews);
    return o;
}

Result<QuorlSnapshot> QuorlSnapshot::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return fail(QStringLiteral("A quorl snapshot must be an object."));
    const QJsonObject o = value.toObject();
    QuorlSnapshot s;
    if (!readId(o, kWorkspaceId, s.workspaceId) || !readId(o, kTabId, s.tabId) || !readId(o, kPaneId, s.paneId))
        return fail(QStringLiteral("A quorl snapshot id must be text."));
    s.inputMode = terminalInputModeFromRaw(o.value(kInputMode).toString()).value_or(TerminalInputMode::keyboard);
    const QJsonValue zoomed = o.value(kZoomed);
    if (zoomed.isBool())
        s.zoomed = zoomed.toBool();
    else if (!zoomed.isUndefined() && !zoomed.isNull())
        return fail(QStringLiteral("A quorl snapshot's zoom must be a Boolean."));
    const QJsonValue previews = o.value(kWebPreviews);
    if (previews.isObject()) {
        QMap<QString, WebPreviewMemory> read;
        const QJsonObject po = previews.toObject();
        bool ok = true;
        for (auto it = po.constBegin(); it != po.constEnd() && ok; ++it) {
            auto memory = WebPreviewMemory::fromJson(it.value());
            if (memory)
                read.insert(it.key(), *memory);
            else
                ok = false;
        }
        if (ok)
            s.webPreviews = std::move(read);
    }
    return s;
}

} // namespace kestrow
