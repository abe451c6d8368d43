#include "files/PdfFileView.h"

#include "files/FileViewerStyle.h"
#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"

#include "files/FindBar.h"
#include "files/PdfPagesView.h"

#include <QLabel>
#include <QPdfDocument>
#include <QVBoxLayout>

namespace kestrow::files {

PdfFileView::PdfFileView(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_view = new PdfPagesView(this);
    m_view->setObjectName(QStringLiteral("quorl.fileviewer.pdf"));
    m_find = new FindBar(this, this);
    layout->addWidget(m_find);
    layout->addWidget(m_view, 1);
    m_page = new QLabel(this);
    m_page->setObjectName(QStringLiteral("quorl.fileviewer.pdf.page"));
    m_page->setTextFormat(Qt::PlainText);
    m_page->setAlignment(Qt::AlignCenter);
    m_page->setFont(style::caption(this));
    m_page->setContentsMargins(8, 3, 8, 3);
    layout->addWidget(m_page);
    connect(m_view, &PdfPagesView::currentPageChanged, this, &PdfFileView::showPage);
    connect(m_find, &FindBar::queryChanged, this, [this] {
        m_view->find(m_find->query(), m_find->matchCase() ? Qt::CaseSensitive : Qt::CaseInsensitive);
    });
    connect(m_find, &FindBar::next, m_view, [this] { m_view->goToMatch(true); });
    connect(m_find, &FindBar::previous, m_view, [this] { m_view->goToMatch(false); });
    connect(m_find, &FindBar::closed, m_view, [this] {
        m_view->find(QString(), Qt::CaseInsensitive);
        m_view->setFocus();
    });
    connect(m_view, &PdfPagesView::findChanged, this, &PdfFileView::showFind);
    showPage();
    // The surface colour is drawn by the view; it follows the appearance.
    connect(&TerminalAppearance::shared(), &TerminalAppearance::modeChanged, m_view->viewport(),
            [this] { m_view->viewport()->update(); });
}

void PdfFileView::setFile(const FetchedFile &file)
{
    // The same file keeps its page and scroll position.
    if (m_document && m_openPath == file.localPath)
        return;
    auto *document = new QPdfDocument(this);
    const QPdfDocument::Error error = document->load(file.localPath);
    m_view->setDocument(error == QPdfDocument::Error::None ? document : nullptr);
    delete m_document;
    if (error == QPdfDocument::Error::None) {
        m_document = document;
        m_openPath = file.localPath;
    } else {
        // Not a PDF: the empty surface; a later update tries again.
        delete document;
        m_document = nullptr;
        m_openPath.clear();
    }
    showPage();
    if (m_find->isVisible() && !m_find->query().isEmpty())
        Q_EMIT m_find->queryChanged();
}

void PdfFileView::showPage()
{
    const int count = m_view->pageCount();
    m_page->setVisible(count > 0);
    if (count > 0)
        m_page->setText(tr("Page %1 of %2").arg(m_view->currentPage() + 1).arg(count));
}

void PdfFileView::showFind()
{
    if (m_view->isSearching() && !m_view->currentMatch())
        m_find->showSearching();
    else
        m_find->showMatches(m_view->currentMatch().value_or(0), int(m_view->matchCount()), false);
}

} // namespace kestrow::files
