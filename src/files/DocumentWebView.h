#pragma once

#include "files/FileRecords.h"
#include "files/FileViewerWeb.h"

#include <QWidget>

class QLabel;
class QStackedLayout;
class QWebEngineView;

namespace kestrow::files {

class WebViewHost;

// A web view over one session folder for documents from the host: the folder
// is served through the checked scheme, script is off, nothing remote loads,
// and clicked web links go to the system opener.
class DocumentWebView : public QWidget {
    Q_OBJECT
public:
    explicit DocumentWebView(QWidget *parent = nullptr);
    ~DocumentWebView() override;

    // Shows the file at `localPath` under `root`; loads only when that is not
    // the page on show already (same URL once normalised).
    void show(const QString &root, const QString &localPath);
    // Loads again even when the URL is the same (new content at one place).
    void reload();
    void setOpener(SystemOpener opener);
    void setPageBackground(const QColor &color);

    QUrl currentUrl() const;
    FileViewerPage *page() const { return m_page; }
    QWebEngineView *view() const { return m_view; }
    // Where the view is drawn (a window of its own over this widget).
    WebViewHost *host() const { return m_host; }
    SessionFolderSchemeHandler *handler() const { return m_profile.handler; }
    LocalOnlyInterceptor *interceptor() const { return m_profile.interceptor; }
    bool isLoaded() const { return m_loaded; }

Q_SIGNALS:
    void loadFinished(bool ok);

private:
    void rebuild(const QString &root);

    QString m_root;
    FileViewerProfile m_profile;
    FileViewerPage *m_page = nullptr;
    QWebEngineView *m_view = nullptr;
    WebViewHost *m_host = nullptr;
    SystemOpener m_opener;
    QColor m_background = Qt::white;
    bool m_loaded = false;
};

} // namespace kestrow::files
