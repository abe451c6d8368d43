#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <memory>

class QWebEngineProfile;

// The web side of the file viewer. Pages from a host are untrusted: they are
// served from the session's cache folder through the "kestrow-file" scheme,
// whose handler canonicalises every path and refuses anything that resolves
// outside the folder (symbolic links included). Nothing is loaded from the
// network or from file:// URLs, and links open in the system browser only for
// http, https and mailto, and only when the user clicked them.
namespace kestrow::files {

inline constexpr char kFileScheme[] = "kestrow-file";

// Registers the scheme with the web engine. Runs by itself when the
// application object is made (before any web engine object exists); calling
// it again does nothing. As root, where Chromium refuses its sandbox, it
// turns the sandbox off (QTWEBENGINE_DISABLE_SANDBOX) with a warning.
void registerFileViewerSchemes();

// The OpenGL context through which the web engine hands its pictures to the
// views, made on first use. Linking the engine would otherwise make it when
// the application object is made, in every process and whether or not a web
// view ever opens: under a software renderer that loads the whole of LLVM
// (about 55 MiB resident). The context object is put in place before the
// application object exists, so the engine leaves it alone, and is made here.
// Call it before making any QWebEngineProfile; later calls do nothing. Making
// it takes about 0.1 s once, under the software renderer.
void prepareWebEngineGraphics();

// The URL under which a file below `root` is served; empty when the file does
// not lie under `root`.
QUrl fileViewerUrl(const QString &root, const QString &localPath);

// Serves the files of one folder. Every request is resolved against the
// folder's canonical path; a path that does not exist, is not a regular file
// or resolves outside the folder is refused (and the refusal recorded).
class SessionFolderSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    explicit SessionFolderSchemeHandler(QString root, QObject *parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob *job) override;

    // The canonical file a URL path stands for, or empty when it is refused.
    static QString resolve(const QString &root, const QString &urlPath);
    const QStringList &refusals() const { return m_refusals; }

Q_SIGNALS:
    void refused(const QUrl &url);

private:
    QString m_root;
    QStringList m_refusals;
};

// Lets only our own schemes through: kestrow-file, qrc and data. Every other
// request (http, file, ws…) is blocked and recorded.
class LocalOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
    QList<QUrl> blocked() const;

Q_SIGNALS:
    void blockedRequest(const QUrl &url);

private:
    mutable QList<QUrl> m_blocked;
};

// How a clicked link leaves the application. The default is the desktop's
// opener; tests put a spy here.
using SystemOpener = std::function<void(const QUrl &)>;
SystemOpener defaultSystemOpener();

// A page that navigates only within our own schemes and never opens a window.
class FileViewerPage : public QWebEnginePage {
    Q_OBJECT
public:
    FileViewerPage(QWebEngineProfile *profile, QObject *parent = nullptr);
    void setOpener(SystemOpener opener) { m_opener = std::move(opener); }
    // What the engine said about the page (refused loads among it).
    const QStringList &consoleMessages() const { return m_console; }

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                  const QString &source) override;
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;

private:
    void openOutside(const QUrl &url);
    SystemOpener m_opener;
    QStringList m_console;
};

// True for the schemes a clicked link may hand to the system: http, https, mailto.
bool opensOutside(const QUrl &url);

// An off-the-record profile of its own (nothing written to disk, nothing
// shared with other views), with the interceptor installed and, when `root`
// is given, the folder's scheme handler. The profile deletes its helpers.
struct FileViewerProfile {
    QWebEngineProfile *profile = nullptr;
    SessionFolderSchemeHandler *handler = nullptr; // none without a root
    LocalOnlyInterceptor *interceptor = nullptr;
};
FileViewerProfile makeFileViewerProfile(const QString &root, QObject *parent);

// Script and remote content switched off (HTML and Markdown pages).
void disableScripts(QWebEnginePage *page);

} // namespace kestrow::files
