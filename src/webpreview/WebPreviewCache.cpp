#include "webpreview/WebPreviewCache.h"

#include "files/FileViewerWeb.h"
#include "platform/Paths.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QtConcurrent>

namespace kestrow::webpreview {

QUuid WebPreviewCacheKey::storeIdentifier() const
{
    const QByteArray text = (hostKey + QLatin1Char('\n') + root + QLatin1Char('\n') + QString::number(port)).toUtf8();
    QByteArray d = QCryptographicHash::hash(text, QCryptographicHash::Sha256).left(16);
    d[6] = char((quint8(d[6]) & 0x0F) | 0x50);
    d[8] = char((quint8(d[8]) & 0x3F) | 0x80);
    return QUuid::fromRfc4122(d);
}

WebPreviewCacheRegistry &WebPreviewCacheRegistry::shared()
{
    static auto *registry = new WebPreviewCacheRegistry;
    return *registry;
}

QString WebPreviewCacheRegistry::dataRoot()
{
    return Paths::dataDir() + QStringLiteral("/webpreview");
}

QString WebPreviewCacheRegistry::cacheRoot()
{
    return Paths::cacheDir() + QStringLiteral("/webpreview");
}

namespace {
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toLower();
}
} // namespace

QWebEngineProfile *WebPreviewCacheRegistry::acquire(const WebPreviewCacheKey &key)
{
    const QUuid id = key.storeIdentifier();
    auto it = m_open.find(id);
    if (it != m_open.end()) {
        ++it->users;
        return it->profile;
    }
    const QString name = idText(id);
    const QString data = dataRoot() + QLatin1Char('/') + name;
    const QString cache = cacheRoot() + QLatin1Char('/') + name;
    // Nobody holds this store: its site data can go before the engine opens it.
    QDir(data).removeRecursively();
    Paths::makePrivateFolder(dataRoot());
    Paths::makePrivateFolder(cacheRoot());
    Paths::makePrivateFolder(data);
    files::prepareWebEngineGraphics();
    auto *profile = new QWebEngineProfile(name, this);
    profile->setPersistentStoragePath(data);
    profile->setCachePath(cache);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    m_open.insert(id, Entry{profile, 1});
    return profile;
}

void WebPreviewCacheRegistry::release(const WebPreviewCacheKey &key)
{
    const QUuid id = key.storeIdentifier();
    auto it = m_open.find(id);
    if (it == m_open.end())
        return;
    if (it->users > 1) {
        --it->users;
        return;
    }
    QWebEngineProfile *profile = it->profile;
    m_open.erase(it);
    // Later, so a page the caller is tearing down goes first.
    profile->deleteLater();
}

int WebPreviewCacheRegistry::users(const WebPreviewCacheKey &key) const
{
    auto it = m_open.constFind(key.storeIdentifier());
    return it == m_open.constEnd() ? 0 : it->users;
}

std::optional<QString> WebPreviewCacheRegistry::storeDirectory(const QUuid &identifier)
{
    const QString dir = cacheRoot() + QLatin1Char('/') + idText(identifier);
    if (!QFileInfo(dir).isDir())
        return std::nullopt;
    return dir;
}

std::optional<qint64> WebPreviewCacheRegistry::storeSize(const QUuid &identifier)
{
    auto dir = storeDirectory(identifier);
    if (!dir)
        return std::nullopt;
    return directorySize(*dir);
}

qint64 WebPreviewCacheRegistry::directorySize(const QString &folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot | QDir::Dirs, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isFile() && !info.isSymLink())
            total += info.size();
    }
    return total;
}

QList<QUuid> WebPreviewCacheRegistry::storeIdentifiers()
{
    QList<QUuid> ids;
    for (const QString &root : {dataRoot(), cacheRoot()}) {
        const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &n : names) {
            const QUuid id(n);
            if (!id.isNull() && !ids.contains(id))
                ids.append(id);
        }
    }
    return ids;
}

QCoro::Task<> WebPreviewCacheRegistry::clearCaches(QWebEngineProfile *profile)
{
    if (!profile)
        co_return;
    QPointer<QWebEngineProfile> guard(profile);
    const QString folder = profile->cachePath();
    profile->clearHttpCache();
    // Settled once two measurements 250 ms apart agree (at most 10 s).
    std::optional<qint64> last;
    for (int i = 0; i < 40; ++i) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(std::chrono::milliseconds(250));
        co_await timer;
        QFuture<qint64> measured = QtConcurrent::run([folder] { return directorySize(folder); });
        const qint64 size = co_await measured;
        if (last && *last == size)
            break;
        last = size;
    }
}

QString WebPreviewCacheRegistry::siteDataScriptName()
{
    return QStringLiteral("kestrow.clearSiteData");
}

QCoro::Task<> WebPreviewCacheRegistry::clearSiteData(QWebEngineProfile *profile, QWebEnginePage *page)
{
    if (profile) {
        profile->cookieStore()->deleteAllCookies();
        profile->clearAllVisitedLinks();
    }
    if (page) {
        // Runs in the page's own world at document creation, before any of
        // its scripts. Deleting a database first keeps a later open waiting
        // until the deletion is done.
        QWebEngineScript script;
        script.setName(siteDataScriptName());
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        script.setSourceCode(QStringLiteral(R"JS((function () {
  try { window.localStorage.clear(); } catch (e) {}
  try { window.sessionStorage.clear(); } catch (e) {}
  try {
    if (window.indexedDB && indexedDB.databases)
      indexedDB.databases().then(function (all) {
        all.forEach(function (d) { if (d.name) indexedDB.deleteDatabase(d.name); });
      });
  } catch (e) {}
  try {
    if (window.caches)
      caches.keys().then(function (names) { names.forEach(function (n) { caches.delete(n); }); });
  } catch (e) {}
  try {
    if (navigator.serviceWorker)
      navigator.serviceWorker.getRegistrations().then(function (all) {
        all.forEach(function (r) { r.unregister(); });
      });
  } catch (e) {}
})();)JS"));
        for (const QWebEngineScript &old : page->scripts().find(siteDataScriptName()))
            page->scripts().remove(old);
        page->scripts().insert(script);
    }
    co_return;
}

QCoro::Task<qint64> WebPreviewCacheRegistry::totalBytes()
{
    QFuture<qint64> sum = QtConcurrent::run([] {
        qint64 total = 0;
        for (const QUuid &id : storeIdentifiers())
            total += storeSize(id).value_or(0);
        return total;
    });
    const qint64 total = co_await sum;
    co_return total;
}

QCoro::Task<qint64> WebPreviewCacheRegistry::clearAll()
{
    QPointer<WebPreviewCacheRegistry> self(this);
    const qint64 before = co_await totalBytes();
    const QList<QUuid> ids = storeIdentifiers();
    for (const QUuid &id : ids) {
        if (!self)
            break;
        auto it = self->m_open.constFind(id);
        if (it != self->m_open.constEnd()) {
            co_await clearCaches(it->profile);
            continue;
        }
        const QString name = idText(id);
        QDir(dataRoot() + QLatin1Char('/') + name).removeRecursively();
        QDir(cacheRoot() + QLatin1Char('/') + name).removeRecursively();
    }
    co_return before;
}

} // namespace kestrow::webpreview
