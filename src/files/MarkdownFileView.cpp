#include "files/MarkdownFileView.h"

#include "files/FileViewerStyle.h"
#include "files/MarkdownRender.h"
#include "platform/AtomicFile.h"
#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>

namespace kestrow::files {

namespace {

bool dark()
{
    return TerminalAppearance::shared().mode() == TerminalPalette::Mode::dark;
}

// Reads the copy, renders it and writes the page; false when the page could
// not be written. An unreadable copy renders as an empty document.
bool writePage(const QString &localPath, const QString &pagePath, bool darkMode, const QString &background)
{
    QFile f(localPath);
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly))
        bytes = f.readAll();
    const QString page = markdownPage(markdownToHtml(bytes), darkMode, background);
    return bool(AtomicFile::write(pagePath, page.toUtf8(), 0600));
}

} // namespace

QString MarkdownFileView::noticeText(int failed)
{
    return QStringLiteral("%1 image%2 could not be fetched.")
        .arg(QString::number(failed), failed == 1 ? QString() : QStringLiteral("s"));
}

QString MarkdownFileView::pagePath(const QString &localPath)
{
    const QFileInfo info(localPath);
    return info.absolutePath() + QStringLiteral("/.kestrow-markdown-") + info.fileName() + QStringLiteral(".html");
}

MarkdownFileView::MarkdownFileView(QWidget *parent) : QWidget(parent)
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_notice = style::notice(this);
    m_notice->setObjectName(QStringLiteral("quorl.fileviewer.markdown.notice"));
    m_notice->hide();
    col->addWidget(m_notice);
    auto *body = new QWidget(this);
    m_stack = new QStackedLayout(body);
    m_spinner = new QWidget(body);
    auto *s = new QVBoxLayout(m_spinner);
    s->addStretch(1);
    s->addWidget(style::busyIndicator(m_spinner), 0, Qt::AlignCenter);
    s->addStretch(1);
    m_web = new DocumentWebView(body);
    m_stack->addWidget(m_spinner);
    m_stack->addWidget(m_web);
    col->addWidget(body, 1);
    connect(m_web, &DocumentWebView::loadFinished, this, &MarkdownFileView::pageLoaded);
    connect(&TerminalAppearance::shared(), &TerminalAppearance::modeChanged, this, [this] {
        if (!m_localPath.isEmpty())
            startLoad();
    });
}

void MarkdownFileView::setFile(const FetchedFile &file, const QString &readAccess)
{
    m_notice->setVisible(file.failedResources >= 1);
    if (file.failedResources >= 1)
        m_notice->setText(noticeText(file.failedResources));
    if (file.localPath == m_localPath && readAccess == m_root)
        return;
    m_localPath = file.localPath;
    m_root = readAccess;
    startLoad();
}

void MarkdownFileView::startLoad()
{
    m_hasText = false;
    m_stack->setCurrentWidget(m_spinner);
    const QColor bg = surfaceColor(2).resolve();
    style::fill(this, bg);
    m_web->setPageBackground(bg);
    (void)load(++m_generation, m_localPath, m_root, dark(), bg.name(QColor::HexRgb));
}

QCoro::Task<> MarkdownFileView::load(quint64 generation, QString localPath, QString root, bool darkMode,
                                     QString background)
{
    QPointer<MarkdownFileView> self(this);
    const QString page = pagePath(localPath);
    QFuture<bool> written = QtConcurrent::run(writePage, localPath, page, darkMode, background);
    const bool ok = co_await written;
    if (!self || m_generation != generation)
        co_return;
    m_hasText = true;
    m_stack->setCurrentWidget(m_web);
    if (!ok)
        co_return;
    if (m_web->currentUrl() == fileViewerUrl(root, page))
        m_web->reload();
    else
        m_web->show(root, page);
}

} // namespace kestrow::files
