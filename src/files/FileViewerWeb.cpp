#include "files/FileViewerWeb.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QMutexLocker>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QWebEngineProfile>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcFileViewerWeb, "kestrow.files.web")

// QtGui's setter of the shared context: exported, declared only in its
// private headers. The getter is public (QOpenGLContext::globalShareContext).
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
QT_END_NAMESPACE

namespace kestrow::files {

namespace {

QMutex blockedMutex;

QString canonicalRoot(const QString &root)
{
    const QString canonical = QFileInfo(root).canonicalFilePath();
    return canonical;
}

// The shared context, in place but not yet made (see prepareWebEngineGraphics).
QOpenGLContext *deferredShareContext = nullptr;

void deleteDeferredShareContext()
{
    if (QOpenGLContext::globalShareContext() == deferredShareContext)
        qt_gl_set_global_share_context(nullptr);
    delete deferredShareContext;
    deferredShareContext = nullptr;
}

// Runs when the program loads, before main. The engine's own start-up
// (when the application object is made) makes a shared context only when
// none is set; the views share with this one once it is made.
void deferShareContext()
{
    if (QCoreApplication::instance() || QOpenGLContext::globalShareContext())
        return;
    deferredShareContext = new QOpenGLContext;
    qt_gl_set_global_share_context(deferredShareContext);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(deferShareContext)

void prepareWebEngineGraphics()
{
    QOpenGLContext *context = deferredShareContext;
    if (!context || context != QOpenGLContext::globalShareContext() || context->isValid() ||
        !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    static bool tried = false;
    if (tried)
        return;
    tried = true;
    context->setScreen(QGuiApplication::primaryScreen());
    context->setFormat(QSurfaceFormat::defaultFormat());
    if (!context->create())
        qCWarning(lcFileViewerWeb) << "No OpenGL context for the web views: they draw without the GPU.";
    qAddPostRoutine(deleteDeferredShareContext);
}

void registerFileViewerSchemes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Chromium refuses to start its sandbox as root; without this no page
    // would show at all. As any other user the sandbox stays on.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qCWarning(lcFileViewerWeb) << "Running as root: the web views run without Chromium's sandbox.";
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    QWebEngineUrlScheme scheme(kFileScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Not a local scheme: pages of it can reach neither file:// nor anything
    // else local; secure, so the engine treats it like https for mixed content.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

Q_COREAPP_STARTUP_FUNCTION(registerFileViewerSchemes)

QUrl fileViewerUrl(const QString &root, const QString &localPath)
{
    const QString base = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    const QString path = QDir::cleanPath(QFileInfo(localPath).absoluteFilePath());
    if (!path.startsWith(base + QLatin1Char('/')))
        return {};
    QUrl url;
    url.setScheme(QString::fromLatin1(kFileScheme));
    url.setPath(path.mid(base.size()));
    return url;
}

SessionFolderSchemeHandler::SessionFolderSchemeHandler(QString root, QObject *parent)
    : QWebEngineUrlSchemeHandler(parent), m_root(std::move(root))
{
}

QString SessionFolderSchemeHandler::resolve(const QString &root, const QString &urlPath)
{
    const QString base = canonicalRoot(root);
    if (base.isEmpty() || urlPath.contains(QChar(0)))
        return {};
    // The URL parser has already folded "." and ".." at the root; clean again
    // so no component can climb out, then let the file system resolve links.
    const QString joined = QDir::cleanPath(base + QLatin1Char('/') + urlPath);
    if (!joined.startsWith(base + QLatin1Char('/')))
        return {};
    const QFileInfo info(joined);
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !canonical.startsWith(base + QLatin1Char('/')))
        return {};
    if (!QFileInfo(canonical).isFile())
        return {};
    return canonical;
}

void SessionFolderSchemeHandler::requestStarted(QWebEngineUrlRequestJob *job)
{
    const QUrl url = job->requestUrl();
    const QString method = QString::fromLatin1(job->requestMethod());
    const QString path = method == QLatin1String("GET") ? resolve(m_root, url.path()) : QString();
    if (path.isEmpty()) {
        m_refusals.append(url.toString());
        qCInfo(lcFileViewerWeb) << "refused" << url.toString();
        Q_EMIT refused(url);
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto *file = new QFile(path, job);
    if (!file->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    QByteArray type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toLatin1();
    if (type == "text/html" || type == "text/css" || type == "text/plain" || type == "image/svg+xml"
        || type == "text/markdown")
        type += ";charset=utf-8";
    job->reply(type, file);
}

void LocalOnlyInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    const QString scheme = info.requestUrl().scheme();
    if (scheme == QLatin1String(kFileScheme) || scheme == QLatin1String("qrc") || scheme == QLatin1String("data"))
        return;
    info.block(true);
    {
        QMutexLocker lock(&blockedMutex);
        m_blocked.append(info.requestUrl());
    }
    qCInfo(lcFileViewerWeb) << "blocked" << info.requestUrl().toString();
    Q_EMIT blockedRequest(info.requestUrl());
}

QList<QUrl> LocalOnlyInterceptor::blocked() const
{
    QMutexLocker lock(&blockedMutex);
    return m_blocked;
}

SystemOpener defaultSystemOpener()
{
    return [](const QUrl &url) { QDesktopServices::openUrl(url); };
}

bool opensOutside(const QUrl &url)
{
    const QString s = url.scheme().toLower();
    return s == QLatin1String("http") || s == QLatin1String("https") || s == QLatin1String("mailto");
}

FileViewerPage::FileViewerPage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent), m_opener(defaultSystemOpener())
{
    // A link with a target opens no window of ours; one the user clicked
    // towards the web goes to the browser.
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest &request) {
        if (request.isUserInitiated() && opensOutside(request.requestedUrl()))
            openOutside(request.requestedUrl());
    });
}

void FileViewerPage::openOutside(const QUrl &url)
{
    if (m_opener)
        m_opener(url);
}

bool FileViewerPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    const QString scheme = url.scheme();
    const bool ours = scheme == QLatin1String(kFileScheme) || scheme == QLatin1String("qrc")
        || (scheme == QLatin1String("data") && !isMainFrame);
    if (type == NavigationTypeLinkClicked) {
        if (opensOutside(url)) {
            openOutside(url);
            return false;
        }
        return ours;
    }
    // Loads we start, reloads and in-page history stay within our schemes;
    // anything a script or a form asks for elsewhere goes nowhere.
    if (url.scheme() == QLatin1String("about") && url.path() == QLatin1String("blank"))
        return true;
    return ours;
}

void FileViewerPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int,
                                              const QString &)
{
    if (m_console.size() < 200)
        m_console.append(message);
    qCDebug(lcFileViewerWeb) << "page:" << message;
}

QWebEnginePage *FileViewerPage::createWindow(WebWindowType)
{
    return nullptr;
}

FileViewerProfile makeFileViewerProfile(const QString &root, QObject *parent)
{
    FileViewerProfile out;
    prepareWebEngineGraphics();
    out.profile = new QWebEngineProfile(parent); // off the record: no storage name
    out.profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    out.profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    out.interceptor = new LocalOnlyInterceptor(out.profile);
    out.profile->setUrlRequestInterceptor(out.interceptor);
    if (!root.isEmpty()) {
        out.handler = new SessionFolderSchemeHandler(root, out.profile);
        out.profile->installUrlSchemeHandler(kFileScheme, out.handler);
    }
    QWebEngineSettings *s = out.profile->settings();
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    s->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    s->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    return out;
}

void disableScripts(QWebEnginePage *page)
{
    page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
}

} // namespace kestrow::files
