#include "link/app/GosswayBindings.h"

#include "link/app/GosswayLog.h"
#include "link/exports/gossway.h"
#include "platform/BlockingPool.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include <QCoroFuture>
#include <QFileInfo>

#include <QDir>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

namespace kestrow {

namespace {

QString fromLibrary(const char *text) { return QString::fromUtf8(text); }

} // namespace

QString gosswayCacheDir()
{
    QString base = Paths::cacheDir();
    if (base.isEmpty())
        base = QDir::tempPath();
    return base + QStringLiteral("/gossway");
}

void gosswaySetUp()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gossway_set_cache_dir(gosswayCacheDir().toUtf8().constData());
        gosswayApplyRelaySettings(*UserDefaults::standard());
        gossway_set_log_callback(&gosswayLogCallback);
    });
}

void gosswayApplyRelaySettings(const UserDefaults &defaults)
{
    const QString url = defaults.stringValue(QLatin1String(kGosswayRelayMapURLKey)).value_or(QString()).trimmed();
    const QString ca = defaults.stringValue(QLatin1String(kGosswayCAFileKey)).value_or(QString()).trimmed();
    // A stored value that cannot be used (written by hand) is passed on all
    // the same: the library refuses it with the same sentence at each fetch,
    // where the connection log shows it, rather than silently using another.
    gossway_set_derpmap_url(url.toUtf8().constData());
    gossway_set_ca_file(ca.toUtf8().constData());
}

std::optional<QString> gosswayRelayMapURLProblem(const QString &text)
{
    const QString url = text.trimmed();
    if (url.isEmpty())
        return std::nullopt;
    if (url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) && url.size() > 8)
        return std::nullopt;
    if (url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        return QStringLiteral("The relay map address uses plain http://; relay maps are fetched over HTTPS only, so "
                              "use its https:// address.");
    return QStringLiteral("The relay map address must start with https://.");
}

std::optional<QString> gosswayCAFileProblem(const QString &text)
{
    const QString path = text.trimmed();
    if (path.isEmpty())
        return std::nullopt;
    const QFileInfo info(path);
    if (!info.isAbsolute())
        return QStringLiteral("Give the CA file's full path, starting with /.");
    if (!info.isFile() || !info.isReadable())
        return QStringLiteral("Can’t read the CA file %1.").arg(path);
    // The library's own checks (a file others can change is refused), as a sentence.
    char *err = nullptr;
    const int usable = gossway_check_ca_file(path.toUtf8().constData(), &err);
    if (err) {
        QString why = fromLibrary(err);
        gossway_free(err);
        if (!why.isEmpty())
            why[0] = why[0].toUpper();
        return why + u'.';
    }
    if (!usable)
        return QStringLiteral("Can’t read the CA file %1.").arg(path);
    return std::nullopt;
}

GosswayResult<QString> takeGosswayResult(char *result, char *error)
{
    QString text;
    const bool hasResult = result != nullptr;
    if (result) {
        text = fromLibrary(result);
        gossway_free(result);
    }
    if (error) {
        const QString message = fromLibrary(error);
        gossway_free(error);
        return std::unexpected(GosswayError::bridge(message));
    }
    if (!hasResult)
        return std::unexpected(GosswayError::invalidResponse());
    return text;
}

int gosswayMilliseconds(double seconds)
{
    const double ms = seconds * 1000.0;
    if (!std::isfinite(ms))
        return 0;
    if (ms >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (ms <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(ms);
}

GosswayResult<GosswayKeyPair> gosswayKeyInfo(const QString &keyText)
{
    gosswaySetUp();
    char *error = nullptr;
    char *result = gossway_key_info(keyText.toUtf8().constData(), &error);
    auto text = takeGosswayResult(result, error);
    if (!text)
        return std::unexpected(text.error());
    return decodeGosswayJSON<GosswayKeyPair>(*text);
}

GosswayDestinationKind gosswayClassifyDestination(const QString &text)
{
    gosswaySetUp();
    char *error = nullptr;
    const int code = gossway_classify_addr(text.toUtf8().constData(), &error);
    QString message;
    if (error) {
        message = fromLibrary(error);
        gossway_free(error);
    }
    switch (code) {
    case 1: return {GosswayDestinationKind::Kind::linkAddress, {}};
    case 2: return {GosswayDestinationKind::Kind::dnsName, {}};
    default:
        if (message.isEmpty())
            message = QStringLiteral("Not a gossway address or DNS name.");
        return {GosswayDestinationKind::Kind::invalid, message};
    }
}

namespace {

GosswayResult<QString> resolveNow(const QByteArray &destination, int ms)
{
    char *error = nullptr;
    char *result = gossway_resolve(destination.constData(), ms, &error);
    return takeGosswayResult(result, error);
}

} // namespace

QCoro::Task<GosswayResult<QString>> gosswayResolve(QString destination, double timeoutSeconds)
{
    gosswaySetUp();
    // Named steps: g++ 12 mishandles temporaries inside "co_return co_await".
    QFuture<GosswayResult<QString>> call = BlockingPool::run(std::bind(&resolveNow, destination.toUtf8(),
                                                              gosswayMilliseconds(timeoutSeconds)));
    GosswayResult<QString> result = co_await call;
    co_return result;
}

} // namespace kestrow
