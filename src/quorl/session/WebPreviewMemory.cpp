#include "quorl/session/WebPreviewMemory.h"

#include <cmath>

namespace kestrow {

QJsonObject WebPreviewMemory::toJson() const
{
    QJsonObject o;
    if (selectedPort)
        o.insert(QStringLiteral("selectedPort"), double(*selectedPort));
    QJsonObject p;
    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it)
        p.insert(it.key(), it.value());
    o.insert(QStringLiteral("paths"), p);
    return o;
}

Result<WebPreviewMemory> WebPreviewMemory::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return fail(QStringLiteral("A web-preview memory must be an object."));
    const QJsonObject o = value.toObject();
    WebPreviewMemory m;
    const QJsonValue port = o.value(QStringLiteral("selectedPort"));
    if (port.isDouble()) {
        const double d = port.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.0e15)
            m.selectedPort = qint64(d);
    }
    const QJsonValue paths = o.value(QStringLiteral("paths"));
    if (paths.isObject()) {
        const QJsonObject po = paths.toObject();
        QMap<QString, QString> read;
        bool allText = true;
        for (auto it = po.constBegin(); it != po.constEnd(); ++it) {
            if (!it.value().isString()) {
                allText = false;
                break;
            }
            read.insert(it.key(), it.value().toString());
        }
        if (allText)
            m.paths = std::move(read);
    }
    return m;
}

} // namespace kestrow
