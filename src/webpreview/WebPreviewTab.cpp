#include "webpreview/WebPreviewTab.h"

#include "files/FileViewerWeb.h"

#include <QAction>
#include <QCoroFuture>
#include <QLoggingCategory>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QtConcurrent>

namespace kestrow::webpreview {

namespace {
constexpr auto kLoadLimit = std::chrono::seconds(60);
constexpr qsizetype kLongestPath = 2000;

bool isLoopbackHost(const QString &host)
{
    const QString h = host.toLower();
    return h == QLatin1String("127.0.0.1") || h == QLatin1String("localhost") || h == QLatin1String("::1")
        || h == QLatin1String("[::1]");
}
} // namespace

// --- rules ---------------------------------------------------------------------

QUrl WebPreviewTab::joinPath(const QUrl &base, const std::optional<QString> &path)
{
    if (!path || !path->startsWith(QLatin1Char('/')))
        return base;
    QString text = base.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    const QUrl joined(text + *path, QUrl::StrictMode);
    return joined.isValid() ? joined : base;
}

QString WebPreviewTab::normalizedHost(const QUrl &url)
{
    QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host == QLatin1String("localhost"))
        return QStringLiteral("127.0.0.1");
    if (host.startsWith(QLatin1Char('['))) {
        host.remove(0, 1);
        if (host.endsWith(QLatin1Char(']')))
            host.chop(1);
    }
    return host;
}

std::optional<QString> WebPreviewTab::pathToRemember(const QUrl &page, const QUrl &endpoint)
{
    const QString scheme = page.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    if (normalizedHost(page) != normalizedHost(endpoint))
        return std::nullopt;
    if (page.port(80) != endpoint.port(80))
        return std::nullopt;
    if (!page.isValid())
        return std::nullopt;
    QString text = page.path(QUrl::FullyEncoded);
    if (text.isEmpty())
        text = QStringLiteral("/");
    if (page.hasQuery())
        text += QLatin1Char('?') + page.query(QUrl::FullyEncoded);
    if (page.hasFragment())
        text += QLatin1Char('#') + page.fragment(QUrl::FullyEncoded);
    if (text.size() > kLongestPath)
        return std::nullopt;
    return text;
}

bool WebPreviewTab::insidePreview(const QUrl &url, const QUrl &endpoint)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("about") || scheme == QLatin1String("blob") || scheme == QLatin1String("data")
        || scheme == QLatin1String("javascript"))
        return true;
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        return false;
    // Only the preview's own forwarded port: any other port on this computer
    // is another program's, which a page of the previewed server must not
    // reach through the preview.
    auto portOf = [](const QUrl &u) { return u.port(u.scheme().toLower() == QLatin1String("https") ? 443 : 80); };
    if (portOf(url) != portOf(endpoint))
        return false;
    const bool sameHost = normalizedHost(url) == normalizedHost(endpoint)
        || (isLoopbackHost(url.host()) && isLoopbackHost(endpoint.host()));
    return sameHost;
}

// --- page ----------------------------------------------------------------------

PreviewPage::PreviewPage(QWebEngineProfile *profile, std::function<QUrl()> endpoint, QObject *parent)
    : QWebEnginePage(profile, parent), m_endpoint(std::move(endpoint)), m_opener(files::defaultSystemOpener())
{
    // No second view: a new window on the preview's own servers loads here,
    // one the user asked for elsewhere goes to the browser, the rest nowhere.
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest &request) {
        const QUrl url = request.requestedUrl();
        if (url.isEmpty())
            return;
        if (WebPreviewTab::insidePreview(url, m_endpoint()))
            load(url);
        else if (request.isUserInitiated() && files::opensOutside(url) && m_opener)
            m_opener(url);
    });
}

bool PreviewPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    if (url.isEmpty())
        return false;
    if (!isMainFrame)
        return true;
    if (WebPreviewTab::insidePreview(url, m_endpoint()))
        return true;
    if (type == NavigationTypeLinkClicked && files::opensOutside(url) && m_opener)
        m_opener(url);
    return false;
}

// --- tab -----------------------------------------------------------------------

WebPreviewTab::WebPreviewTab(DetectedServer server, std::shared_ptr<PreviewEndpoint> forward,
                             WebPreviewCacheKey cacheKey, std::optional<QString> initialPath,
                             std::function<qint64()> cacheLimitBytes, QObject *parent)
    : QObject(parent), m_id(server.port), m_server(std::move(server)), m_forward(std::move(forward)),
      m_cacheKey(std::move(cacheKey)), m_cacheLimitBytes(std::move(cacheLimitBytes))
{
    files::registerFileViewerSchemes(); // the engine's process set-up (sandbox as root)
    m_initialURL = joinPath(m_forward->url(), initialPath);
    m_profile = WebPreviewCacheRegistry::shared().acquire(m_cacheKey);
    m_clearsSiteData = WebPreviewCacheRegistry::shared().users(m_cacheKey) == 1;
    m_view = new QWebEngineView;
    m_view->setObjectName(QStringLiteral("quorl.webpreview.webview"));
    QPointer<WebPreviewTab> self(this);
    m_page = new PreviewPage(m_profile, [self]() -> QUrl { return self ? self->m_forward->url() : QUrl(); }, m_view);
    m_view->setPage(m_page);

    auto historyChanged = [this] {
        if (!m_page)
            return;
        const bool back = m_page->action(QWebEnginePage::Back)->isEnabled();
        const bool forward = m_page->action(QWebEnginePage::Forward)->isEnabled();
        if (back != m_canGoBack || forward != m_canGoForward) {
            m_canGoBack = back;
            m_canGoForward = forward;
            Q_EMIT changed();
        }
    };
    connect(m_page->action(QWebEnginePage::Back), &QAction::changed, this, historyChanged);
    connect(m_page->action(QWebEnginePage::Forward), &QAction::changed, this, historyChanged);
    connect(m_page, &QWebEnginePage::loadStarted, this, [this] {
        m_isLoading = true;
        m_loadLimit.start();
        Q_EMIT changed();
    });
    connect(m_page, &QWebEnginePage::loadFinished, this, [this] {
        m_isLoading = false;
        m_loadLimit.stop();
        Q_EMIT changed();
    });
    connect(m_page, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) { recordPage(url); });
    connect(m_page, &QWebEnginePage::loadingChanged, this, &WebPreviewTab::loadingChanged);
    connect(m_page, &QWebEnginePage::titleChanged, this, [this] { Q_EMIT changed(); });

    // Our own limit on a load; the text is the engine's name for it.
    m_loadLimit.setSingleShot(true);
    m_loadLimit.setInterval(kLoadLimit);
    connect(&m_loadLimit, &QTimer::timeout, this, [this] {
        if (!m_page || !m_isLoading)
            return;
        m_page->triggerAction(QWebEnginePage::Stop);
        m_loadError = QStringLiteral("net::ERR_TIMED_OUT");
        Q_EMIT changed();
    });

    start(self, m_profile, m_initialURL);
}

WebPreviewTab::~WebPreviewTab()
{
    blockSignals(true);
    release();
}

QCoro::Task<void> WebPreviewTab::start(QPointer<WebPreviewTab> self, QWebEngineProfile *profile, QUrl initial)
{
    if (!self || self->m_released)
        co_return;
    // Another open tab of the same store is signed in with its cookies and
    // storage: only a store no other tab holds is cleared.
    const bool clear = self->m_clearsSiteData;
    if (clear) {
        auto clearing = WebPreviewCacheRegistry::clearSiteData(profile, self->m_page);
        co_await clearing;
    }
    if (!self || self->m_released)
        co_return;
    // The clearing script is for the first document only.
    if (clear && self->m_page) {
        QPointer<PreviewPage> page(self->m_page);
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(page, &QWebEnginePage::loadFinished, page, [page, once] {
            QObject::disconnect(*once);
            if (page)
                for (const QWebEngineScript &s : page->scripts().find(WebPreviewCacheRegistry::siteDataScriptName()))
                    page->scripts().remove(s);
        });
    }
    self->load(initial);
    co_await self->refreshCacheUsage();
}

void WebPreviewTab::setOpener(UrlOpener opener)
{
    if (m_page)
        m_page->setOpener(std::move(opener));
}

void WebPreviewTab::setServer(DetectedServer server)
{
    if (server == m_server)
        return;
    m_server = std::move(server);
    Q_EMIT changed();
}

QString WebPreviewTab::title() const
{
    return m_server.command + QStringLiteral(" :") + QString::number(m_server.port);
}

QString WebPreviewTab::subtitle() const
{
    if (auto *pf = dynamic_cast<PortForward *>(m_forward.get()); pf && pf->localPort() != m_server.port)
        return QStringLiteral("Remote port %1, forwarded to local port %2").arg(m_server.port).arg(pf->localPort());
    return m_forward->url().toString(QUrl::FullyEncoded);
}

void WebPreviewTab::load(const QUrl &url)
{
    if (m_page)
        m_page->load(url);
}

void WebPreviewTab::reload()
{
    m_loadError.reset();
    Q_EMIT changed();
    if (!m_page)
        return;
    const QUrl url = m_page->url();
    if (url.isValid() && !url.isEmpty() && url.scheme().toLower() != QLatin1String("about"))
        m_page->triggerAction(QWebEnginePage::Reload);
    else
        load(m_initialURL);
}

void WebPreviewTab::goBack()
{
    if (m_page)
        m_page->triggerAction(QWebEnginePage::Back);
}

void WebPreviewTab::goForward()
{
    if (m_page)
        m_page->triggerAction(QWebEnginePage::Forward);
}

void WebPreviewTab::replaceForward(std::shared_ptr<PreviewEndpoint> forward)
{
    const QUrl oldUrl = m_forward->url();
    const bool same = forward->url() == oldUrl;
    const QUrl page = m_currentURL ? *m_currentURL : (m_page ? m_page->url() : QUrl());
    const std::optional<QString> path = pathToRemember(page, oldUrl);
    m_forward = std::move(forward);
    m_initialURL = joinPath(m_forward->url(), path);
    Q_EMIT changed();
    if (!same)
        load(m_initialURL);
}

void WebPreviewTab::recordPage(const QUrl &url)
{
    m_currentURL = url.isEmpty() ? std::nullopt : std::optional<QUrl>(url);
    Q_EMIT changed();
    if (!m_currentURL)
        return;
    if (auto path = pathToRemember(url, m_forward->url()); path && rememberPath)
        rememberPath(*path);
}

void WebPreviewTab::loadingChanged(const QWebEngineLoadingInfo &info)
{
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        if (m_loadError) {
            m_loadError.reset();
            Q_EMIT changed();
        }
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus: {
        recordPage(info.url());
        QPointer<WebPreviewTab> self(this);
        [](QPointer<WebPreviewTab> self) -> QCoro::Task<void> {
            if (self)
                co_await self->refreshCacheUsage();
        }(self);
        break;
    }
    case QWebEngineLoadingInfo::LoadFailedStatus:
        // A cancelled load (ERR_ABORTED) is no failure; an HTTP error page is
        // the server's own answer and shows as it is.
        if (info.errorCode() == -3 || info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
            break;
        m_loadError = info.errorString();
        Q_EMIT changed();
        break;
    case QWebEngineLoadingInfo::LoadStoppedStatus: break;
    }
}

QCoro::Task<> WebPreviewTab::refreshCacheUsage()
{
    QPointer<WebPreviewTab> self(this);
    const QUuid id = m_cacheKey.storeIdentifier();
    auto measure = [id] { return QtConcurrent::run([id] { return WebPreviewCacheRegistry::storeSize(id); }); };
    QFuture<std::optional<qint64>> first = measure();
    std::optional<qint64> size = co_await first;
    if (!self || self->m_released)
        co_return;
    const qint64 limit = self->m_cacheLimitBytes ? self->m_cacheLimitBytes() : std::numeric_limits<qint64>::max();
    if (size && *size > limit) {
        co_await WebPreviewCacheRegistry::clearCaches(self->m_profile);
        if (!self || self->m_released)
            co_return;
        QFuture<std::optional<qint64>> second = measure();
        size = co_await second;
        if (!self || self->m_released)
            co_return;
    }
    self->m_cacheUsage = size;
    Q_EMIT self->changed();
}

void WebPreviewTab::release()
{
    if (m_released)
        return;
    m_released = true;
    m_loadLimit.stop();
    // The page goes before its profile can.
    delete m_view.data();
    WebPreviewCacheRegistry::shared().release(m_cacheKey);
    Q_EMIT changed();
}

} // namespace kestrow::webpreview
