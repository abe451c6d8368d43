#include "files/DocumentWebView.h"

#include "files/WebViewHost.h"

#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace kestrow::files {

DocumentWebView::DocumentWebView(QWidget *parent) : QWidget(parent), m_opener(defaultSystemOpener())
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_host = new WebViewHost(this);
    layout->addWidget(m_host);
}

DocumentWebView::~DocumentWebView()
{
    // Pages go before their profile.
    delete m_view;
    delete m_page;
}

void DocumentWebView::rebuild(const QString &root)
{
    delete m_view;
    delete m_page;
    if (m_profile.profile)
        delete m_profile.profile;
    m_root = root;
    m_profile = makeFileViewerProfile(root, this);
    m_page = new FileViewerPage(m_profile.profile, this);
    disableScripts(m_page);
    m_page->setOpener(m_opener);
    m_page->setBackgroundColor(m_background);
    m_view = new QWebEngineView(m_host->surface());
    m_view->setPage(m_page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_view->setObjectName(QStringLiteral("quorl.fileviewer.web"));
    m_host->surface()->layout()->addWidget(m_view);
    connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        m_loaded = true;
        Q_EMIT loadFinished(ok);
    });
}

void DocumentWebView::show(const QString &root, const QString &localPath)
{
    if (!m_page || root != m_root)
        rebuild(root);
    const QUrl url = fileViewerUrl(root, localPath);
    const QUrl current = m_page->url().adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash);
    if (!current.isEmpty() && current == url.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash))
        return;
    m_loaded = false;
    m_page->load(url);
}

void DocumentWebView::reload()
{
    if (!m_page)
        return;
    m_loaded = false;
    m_page->load(m_page->url());
}

QUrl DocumentWebView::currentUrl() const
{
    return m_page ? m_page->url() : QUrl();
}

void DocumentWebView::setOpener(SystemOpener opener)
{
    m_opener = std::move(opener);
    if (m_page)
        m_page->setOpener(m_opener);
}

void DocumentWebView::setPageBackground(const QColor &color)
{
    m_background = color;
    if (m_page)
        m_page->setBackgroundColor(color);
}

} // namespace kestrow::files
