#pragma once

#include "webpreview/PortForward.h"
#include "webpreview/ServerDetection.h"
#include "webpreview/WebPreviewCache.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <functional>
#include <memory>
#include <optional>

#include <QWebEngineProfile>
#include <QWebEngineView>

class QWebEngineLoadingInfo;

namespace kestrow::webpreview {

using UrlOpener = std::function<void(const QUrl &)>;

// The page of a tab: stays on the servers of this computer's loopback and the
// tab's own endpoint; a link the user clicks towards anything else (http,
// https, mailto only) goes to the system browser; script navigations and
// window.open elsewhere open nothing. No second window is ever made.
class PreviewPage final : public QWebEnginePage {
    Q_OBJECT
public:
    PreviewPage(QWebEngineProfile *profile, std::function<QUrl()> endpoint, QObject *parent = nullptr);
    void setOpener(UrlOpener opener) { m_opener = std::move(opener); }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    std::function<QUrl()> m_endpoint;
    UrlOpener m_opener;
};

// One web server of the host in a web view of its own, with the website data
// store of its host, folder and port. Main thread; `changed` after every
// change of a published field.
class WebPreviewTab final : public QObject {
    Q_OBJECT
public:
    WebPreviewTab(DetectedServer server, std::shared_ptr<PreviewEndpoint> forward, WebPreviewCacheKey cacheKey,
                  std::optional<QString> initialPath, std::function<qint64()> cacheLimitBytes,
                  QObject *parent = nullptr);
    ~WebPreviewTab() override;

    int id() const { return m_id; }
    const DetectedServer &server() const { return m_server; }
    void setServer(DetectedServer server);
    const std::shared_ptr<PreviewEndpoint> &forward() const { return m_forward; }
    // None once released.
    QWebEngineView *webView() const { return m_view; }
    PreviewPage *page() const { return m_page; }
    bool canGoBack() const { return m_canGoBack; }
    bool canGoForward() const { return m_canGoForward; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    int missedScans = 0;
    const WebPreviewCacheKey &cacheKey() const { return m_cacheKey; }
    QWebEngineProfile *dataStore() const { return m_profile; }
    // None: not measured yet; a present none: the store has no folder yet.
    const std::optional<std::optional<qint64>> &cacheUsage() const { return m_cacheUsage; }
    const std::optional<QUrl> &currentURL() const { return m_currentURL; }
    const QUrl &initialURL() const { return m_initialURL; }
    bool isReleased() const { return m_released; }
    std::function<void(const QString &)> rememberPath;

    QString title() const;
    QString subtitle() const;

    void reload();
    void goBack();
    void goForward();
    void replaceForward(std::shared_ptr<PreviewEndpoint> forward);
    QCoro::Task<> refreshCacheUsage();
    // Hands the store back, once; the web view goes with it.
    void release();

    void setOpener(UrlOpener opener);
    // The load limit (60 s; tests shorten it).
    void setLoadLimit(std::chrono::milliseconds limit) { m_loadLimit.setInterval(limit); }

    // The rules, for tests.
    static QUrl joinPath(const QUrl &base, const std::optional<QString> &path);
    static QString normalizedHost(const QUrl &url);
    static std::optional<QString> pathToRemember(const QUrl &page, const QUrl &endpoint);
    static bool insidePreview(const QUrl &url, const QUrl &endpoint);

Q_SIGNALS:
    void changed();

private:
    void load(const QUrl &url);
    void recordPage(const QUrl &url);
    void loadingChanged(const QWebEngineLoadingInfo &info);
    static QCoro::Task<void> start(QPointer<WebPreviewTab> self, QWebEngineProfile *profile, QUrl initial);

    int m_id = 0;
    DetectedServer m_server;
    std::shared_ptr<PreviewEndpoint> m_forward;
    QPointer<QWebEngineView> m_view;
    QPointer<PreviewPage> m_page;
    bool m_canGoBack = false;
    bool m_canGoForward = false;
    bool m_isLoading = false;
    std::optional<QString> m_loadError;
    WebPreviewCacheKey m_cacheKey;
    QPointer<QWebEngineProfile> m_profile;
    // The first tab of its store: it clears the store's cookies and storage.
    bool m_clearsSiteData = false;
    std::optional<std::optional<qint64>> m_cacheUsage;
    std::optional<QUrl> m_currentURL;
    std::function<qint64()> m_cacheLimitBytes;
    bool m_released = false;
    QUrl m_initialURL;
    QTimer m_loadLimit;
};

} // namespace kestrow::webpreview
