#include "files/PdfPagesView.h"

#include "terminal/InterfaceColors.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace kestrow::files {

namespace {
constexpr qreal Margin = 12;  // around the pages
constexpr qreal Spacing = 10; // between pages
constexpr qreal ZoomStep = 1.25;

quint64 tileKey(int page, QPoint origin)
{
    return (quint64(page) << 40) | (quint64(origin.x() / PdfPagesView::kTile) << 20)
        | quint64(origin.y() / PdfPagesView::kTile);
}

int tilePage(quint64 key)
{
    return int(key >> 40);
}

QPoint tileOrigin(quint64 key)
{
    return QPoint(int((key >> 20) & 0xFFFFF) * PdfPagesView::kTile, int(key & 0xFFFFF) * PdfPagesView::kTile);
}

} // namespace

PdfPagesView::PdfPagesView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(40);
    horizontalScrollBar()->setSingleStep(40);
    m_renderers.setMaxThreadCount(2);
    m_findTimer.setInterval(0);
    connect(&m_findTimer, &QTimer::timeout, this, &PdfPagesView::searchNextPage);
}

PdfPagesView::~PdfPagesView()
{
    // The renders under way read the document, which may go right after.
    m_renderers.clear();
    m_renderers.waitForDone();
}

void PdfPagesView::dropPictures()
{
    ++m_tileGeneration;
    m_tiles.clear();
    m_pending.clear();
}

const QPdfSelection &PdfPagesView::pageText(int page)
{
    auto it = m_pageTexts.find(page);
    if (it == m_pageTexts.end()) {
        ++m_textReads;
        it = m_pageTexts.insert(page, m_document->getAllText(page));
    }
    return *it;
}

void PdfPagesView::setDocument(QPdfDocument *document)
{
    if (m_document)
        disconnect(m_document, nullptr, this, nullptr);
    // Renders of the document before finish first: its owner may delete it.
    m_renderers.clear();
    m_renderers.waitForDone();
    m_document = document;
    dropPictures();
    m_pageTexts.clear();
    m_findTimer.stop();
    m_matches.clear();
    m_currentMatch.reset();
    m_query.clear();
    m_selection.clear();
    m_selectionPages.clear();
    m_anchor.reset();
    if (document)
        connect(document, &QPdfDocument::statusChanged, this, [this] {
            dropPictures();
            m_pageTexts.clear();
            relayout();
        });
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    relayout();
    Q_EMIT selectionChanged();
    Q_EMIT findChanged();
}

void PdfPagesView::setZoom(qreal zoom)
{
    zoom = std::clamp(zoom, minimumZoom, maximumZoom);
    if (qFuzzyCompare(zoom, m_zoom))
        return;
    // The middle of the view stays where it is.
    const QPointF middle(horizontalScrollBar()->value() + viewport()->width() / 2.0,
                         verticalScrollBar()->value() + viewport()->height() / 2.0);
    const qreal before = m_scale;
    m_zoom = zoom;
    relayout(QPointF(middle.x() / before, middle.y() / before));
    Q_EMIT zoomChanged(m_zoom);
}

void PdfPagesView::zoomIn()
{
    setZoom(m_zoom * ZoomStep);
}

void PdfPagesView::zoomOut()
{
    setZoom(m_zoom / ZoomStep);
}

void PdfPagesView::relayout(std::optional<QPointF> keepAt)
{
    m_pages.clear();
    const int count = m_document && m_document->status() == QPdfDocument::Status::Ready ? m_document->pageCount() : 0;
    qreal widest = 0;
    for (int i = 0; i < count; ++i)
        widest = std::max(widest, m_document->pagePointSize(i).width());
    const qreal available = std::max<qreal>(viewport()->width() - 2 * Margin, 50);
    const qreal scale = widest > 0 ? available / widest * m_zoom : 1.0;
    if (!qFuzzyCompare(scale, m_scale))
        dropPictures();
    m_scale = scale;
    const qreal contentWidth = std::max<qreal>(viewport()->width(), widest * scale + 2 * Margin);
    qreal y = Margin;
    for (int i = 0; i < count; ++i) {
        const QSizeF size = m_document->pagePointSize(i) * scale;
        m_pages.append(QRectF(QPointF((contentWidth - size.width()) / 2, y), size));
        y += size.height() + Spacing;
    }
    m_contentSize = QSize(int(std::ceil(contentWidth)), int(std::ceil(count ? y - Spacing + Margin : 0)));
    horizontalScrollBar()->setRange(0, std::max(0, m_contentSize.width() - viewport()->width()));
    verticalScrollBar()->setRange(0, std::max(0, m_contentSize.height() - viewport()->height()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    verticalScrollBar()->setPageStep(viewport()->height());
    if (keepAt) {
        horizontalScrollBar()->setValue(int(keepAt->x() * m_scale - viewport()->width() / 2.0));
        verticalScrollBar()->setValue(int(keepAt->y() * m_scale - viewport()->height() / 2.0));
    }
    viewport()->update();
    notePage();
}

int PdfPagesView::currentPage() const
{
    if (m_pages.isEmpty())
        return -1;
    const qreal middle = verticalScrollBar()->value() + viewport()->height() / 2.0;
    for (int i = 0; i < m_pages.size(); ++i)
        if (middle < m_pages.at(i).bottom() + Spacing / 2)
            return i;
    return int(m_pages.size()) - 1;
}

void PdfPagesView::notePage()
{
    const int page = currentPage();
    if (page == m_shownPage)
        return;
    m_shownPage = page;
    Q_EMIT currentPageChanged(page);
}

QRectF PdfPagesView::pageRectInView(int page) const
{
    if (page < 0 || page >= m_pages.size())
        return {};
    return m_pages.at(page).translated(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
}

void PdfPagesView::requestTile(int page, QRect tile)
{
    const quint64 key = tileKey(page, tile.topLeft());
    if (m_pending.contains(key) || !m_document)
        return;
    m_pending.insert(key);
    const qreal dpr = devicePixelRatioF();
    const QSize full = (m_pages.at(page).size() * dpr).toSize();
    QPdfDocument *document = m_document;
    // The document outlives the job: a new document or the view's end waits
    // for the renders under way.
    QFuture<QImage> rendering = QtConcurrent::run(&m_renderers, [document, page, tile, full, dpr] {
        QPdfDocumentRenderOptions options;
        options.setScaledSize(full);
        options.setScaledClipRect(tile);
        QImage image = document->render(page, tile.size(), options);
        image.setDevicePixelRatio(dpr);
        return image;
    });
    rendering.then(this, [this, key, generation = m_tileGeneration](const QImage &image) {
        if (generation != m_tileGeneration)
            return;
        m_pending.remove(key);
        m_tiles.insert(key, image);
        m_largestPicture = m_largestPicture.expandedTo(image.size());
        viewport()->update();
    });
}

void PdfPagesView::paintEvent(QPaintEvent *event)
{
    QPainter p(viewport());
    p.fillRect(event->rect(), surfaceColor(5).resolve());
    if (m_pages.isEmpty())
        return;
    const QRectF visible = QRectF(viewport()->rect());
    QColor mark = palette().color(QPalette::Highlight);
    mark.setAlphaF(0.35);
    const qreal dpr = devicePixelRatioF();
    if (dpr != m_tileDpr) {
        // Another screen density: the tiles of the other one do not fit.
        m_tileDpr = dpr;
        dropPictures();
    }
    for (int i = 0; i < m_pages.size(); ++i) {
        const QRectF r = pageRectInView(i);
        if (!r.intersects(visible))
            continue;
        p.fillRect(r, Qt::white);
        // The tiles of the part in view, in device pixels of the page.
        const QRect whole(QPoint(), (m_pages.at(i).size() * dpr).toSize());
        const QRectF part = r.intersected(visible).translated(-r.topLeft());
        const QRect needed = QRectF(part.topLeft() * dpr, part.size() * dpr).toAlignedRect() & whole;
        for (int ty = needed.top() / kTile * kTile; ty <= needed.bottom(); ty += kTile) {
            for (int tx = needed.left() / kTile * kTile; tx <= needed.right(); tx += kTile) {
                const QRect tile = QRect(tx, ty, kTile, kTile) & whole;
                const auto cached = m_tiles.constFind(tileKey(i, tile.topLeft()));
                if (cached == m_tiles.constEnd()) {
                    requestTile(i, tile);
                    continue;
                }
                p.drawImage(QRectF(r.topLeft() + QPointF(tile.topLeft()) / dpr, QSizeF(tile.size()) / dpr), *cached);
            }
        }
        // Find's matches, the one shown stronger.
        for (int m = 0; m < m_matches.size(); ++m) {
            if (m_matches.at(m).page != i)
                continue;
            QColor found = m == m_currentMatch ? QColor(255, 150, 0, 150) : QColor(255, 230, 0, 110);
            p.save();
            p.translate(r.topLeft());
            p.scale(m_scale, m_scale);
            p.setPen(Qt::NoPen);
            p.setBrush(found);
            for (const QPolygonF &shape : m_matches.at(m).bounds)
                p.drawRect(shape.boundingRect().adjusted(-0.5, -0.5, 0.5, 0.5));
            p.restore();
        }
        // The selection over the text, in page points.
        const int s = int(m_selectionPages.indexOf(i));
        if (s >= 0) {
            p.save();
            p.translate(r.topLeft());
            p.scale(m_scale, m_scale);
            p.setPen(Qt::NoPen);
            p.setBrush(mark);
            // The engine outlines each glyph tightly; one band per line of
            // text reads as a selection.
            QList<QRectF> lines;
            for (const QPolygonF &shape : m_selection.at(s).bounds()) {
                const QRectF r = shape.boundingRect();
                auto line = std::find_if(lines.begin(), lines.end(), [&](const QRectF &l) {
                    return std::abs(l.center().y() - r.center().y()) < std::max(l.height(), r.height()) / 2;
                });
                if (line == lines.end())
                    lines << r;
                else
                    *line |= r;
            }
            for (const QRectF &line : std::as_const(lines))
                p.drawRect(line.adjusted(-0.5, -1.5, 0.5, 1.5));
            p.restore();
        }
    }
    // Tiles more than a screen away from view go.
    const QRectF kept = visible.adjusted(-visible.width(), -visible.height(), visible.width(), visible.height());
    for (auto it = m_tiles.begin(); it != m_tiles.end();) {
        const int page = tilePage(it.key());
        const QRectF r = pageRectInView(page);
        const QRectF at(r.topLeft() + QPointF(tileOrigin(it.key())) / dpr, QSizeF(it->size()) / dpr);
        it = page < m_pages.size() && at.intersects(kept) ? std::next(it) : m_tiles.erase(it);
    }
}

void PdfPagesView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

bool PdfPagesView::viewportEvent(QEvent *event)
{
    // A scroll bar coming or going changes the width the pages fit.
    if (event->type() == QEvent::Resize && !m_relayingOut) {
        m_relayingOut = true;
        relayout();
        m_relayingOut = false;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void PdfPagesView::scrollContentsBy(int, int)
{
    viewport()->update();
    notePage();
}

std::optional<PdfPagesView::Spot> PdfPagesView::spotAt(QPoint viewPoint, bool nearest) const
{
    if (m_pages.isEmpty())
        return std::nullopt;
    int best = -1;
    qreal bestDistance = 0;
    for (int i = 0; i < m_pages.size(); ++i) {
        const QRectF r = pageRectInView(i);
        if (r.contains(viewPoint)) {
            best = i;
            break;
        }
        const qreal d = viewPoint.y() < r.top() ? r.top() - viewPoint.y()
                        : viewPoint.y() > r.bottom() ? viewPoint.y() - r.bottom() : 0;
        if (nearest && (best < 0 || d < bestDistance)) {
            best = i;
            bestDistance = d;
        }
    }
    if (best < 0)
        return std::nullopt;
    const QRectF r = pageRectInView(best);
    const QSizeF size = m_document->pagePointSize(best);
    QPointF at = (QPointF(viewPoint) - r.topLeft()) / m_scale;
    at.setX(std::clamp(at.x(), 0.0, size.width()));
    at.setY(std::clamp(at.y(), 0.0, size.height()));
    return Spot{best, at};
}

void PdfPagesView::selectBetween(const Spot &a, const Spot &b)
{
    const bool ordered = a.page < b.page || (a.page == b.page && (a.point.y() < b.point.y()
                                                                  || (a.point.y() == b.point.y() && a.point.x() <= b.point.x())));
    const Spot &from = ordered ? a : b;
    const Spot &to = ordered ? b : a;
    m_selection.clear();
    m_selectionPages.clear();
    // The engine picks characters only near the points given: a page left
    // or entered by the drag runs to its last or from its first character.
    auto textEnd = [this](int page, bool last) -> std::optional<QPointF> {
        const QList<QPolygonF> lines = pageText(page).bounds();
        if (lines.isEmpty())
            return std::nullopt;
        const QRectF r = (last ? lines.last() : lines.first()).boundingRect();
        return QPointF(last ? r.right() - 0.5 : r.left() + 0.5, r.center().y());
    };
    for (int page = from.page; page <= to.page; ++page) {
        std::optional<QPointF> start = page == from.page ? std::optional(from.point) : textEnd(page, false);
        std::optional<QPointF> end = page == to.page ? std::optional(to.point) : textEnd(page, true);
        if (!start || !end)
            continue;
        const bool whole = page != from.page && page != to.page;
        QPdfSelection selection = whole ? pageText(page) : m_document->getSelection(page, *start, *end);
        if (selection.isValid() && !selection.text().isEmpty()) {
            m_selection.append(selection);
            m_selectionPages.append(page);
        }
    }
    viewport()->update();
    Q_EMIT selectionChanged();
}

QString PdfPagesView::selectedText() const
{
    QStringList parts;
    for (const QPdfSelection &s : m_selection)
        parts << s.text();
    return parts.join(QLatin1Char('\n'));
}

void PdfPagesView::selectAll()
{
    if (m_pages.isEmpty())
        return;
    m_selection.clear();
    m_selectionPages.clear();
    for (int page = 0; page < m_pages.size(); ++page) {
        const QPdfSelection &s = pageText(page);
        if (s.isValid() && !s.text().isEmpty()) {
            m_selection.append(s);
            m_selectionPages.append(page);
        }
    }
    viewport()->update();
    Q_EMIT selectionChanged();
}

void PdfPagesView::clearSelection()
{
    if (m_selection.isEmpty())
        return;
    m_selection.clear();
    m_selectionPages.clear();
    viewport()->update();
    Q_EMIT selectionChanged();
}

void PdfPagesView::copy() const
{
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void PdfPagesView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    clearSelection();
    m_anchor = spotAt(event->position().toPoint(), false);
    event->accept();
}

void PdfPagesView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_anchor || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    if (const auto to = spotAt(event->position().toPoint(), true))
        selectBetween(*m_anchor, *to);
    event->accept();
}

void PdfPagesView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_anchor.reset();
        // As on the desktop: a selection is offered to a middle click.
        if (hasSelection() && QApplication::clipboard()->supportsSelection())
            QApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void PdfPagesView::wheelEvent(QWheelEvent *event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        const int steps = event->angleDelta().y();
        if (steps > 0)
            zoomIn();
        else if (steps < 0)
            zoomOut();
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void PdfPagesView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::ZoomIn)
               || (event->modifiers() & Qt::ControlModifier && (event->key() == Qt::Key_Equal || event->key() == Qt::Key_Plus))) {
        zoomIn();
    } else if (event->matches(QKeySequence::ZoomOut)
               || (event->modifiers() & Qt::ControlModifier && event->key() == Qt::Key_Minus)) {
        zoomOut();
    } else if (event->modifiers() & Qt::ControlModifier && event->key() == Qt::Key_0) {
        setZoom(1.0);
    } else if (event->key() == Qt::Key_Home) {
        verticalScrollBar()->setValue(verticalScrollBar()->minimum());
    } else if (event->key() == Qt::Key_End) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } else if (event->key() == Qt::Key_Escape && hasSelection()) {
        clearSelection();
    } else {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void PdfPagesView::find(const QString &query, Qt::CaseSensitivity cs)
{
    m_query = query;
    m_case = cs;
    m_matches.clear();
    m_currentMatch.reset();
    m_searchedPages = 0;
    m_searchStart = std::max(0, currentPage());
    if (query.isEmpty() || m_pages.isEmpty())
        m_findTimer.stop();
    else
        m_findTimer.start();
    viewport()->update();
    Q_EMIT findChanged();
}

void PdfPagesView::searchNextPage()
{
    if (!m_document || m_searchedPages >= m_pages.size()) {
        m_findTimer.stop();
        Q_EMIT findChanged();
        return;
    }
    // In page order, so the matches stay in the document's order.
    const int page = m_searchedPages++;
    const qsizetype before = m_matches.size();
    const QString text = pageText(page).text();
    for (qsizetype at = text.indexOf(m_query, 0, m_case); at >= 0; at = text.indexOf(m_query, at + m_query.size(), m_case))
        m_matches.append({page, m_document->getSelectionAtIndex(page, int(at), int(m_query.size())).bounds()});
    const bool done = m_searchedPages >= m_pages.size();
    if (done)
        m_findTimer.stop();
    // The first match from the page in view, or from the start once all is searched.
    if (!m_currentMatch && page >= m_searchStart && m_matches.size() > before) {
        m_currentMatch = int(before);
        showCurrentMatch();
    } else if (!m_currentMatch && done && !m_matches.isEmpty()) {
        m_currentMatch = 0;
        showCurrentMatch();
    }
    if (m_matches.size() > before)
        viewport()->update();
    Q_EMIT findChanged();
}

void PdfPagesView::goToMatch(bool forward)
{
    if (m_matches.isEmpty())
        return;
    const int count = int(m_matches.size());
    m_currentMatch = !m_currentMatch ? 0 : (*m_currentMatch + (forward ? 1 : count - 1)) % count;
    showCurrentMatch();
    Q_EMIT findChanged();
}

void PdfPagesView::showCurrentMatch()
{
    if (!m_currentMatch)
        return;
    const Match &match = m_matches.at(*m_currentMatch);
    QRectF box;
    for (const QPolygonF &shape : match.bounds)
        box |= shape.boundingRect();
    const QRectF page = m_pages.value(match.page);
    const QRectF at(page.topLeft() + box.topLeft() * m_scale, box.size() * m_scale);
    const QRectF shownArea(horizontalScrollBar()->value(), verticalScrollBar()->value(), viewport()->width(),
                           viewport()->height());
    if (!shownArea.contains(at)) {
        verticalScrollBar()->setValue(int(at.center().y() - viewport()->height() / 2.0));
        if (at.left() < shownArea.left() || at.right() > shownArea.right())
            horizontalScrollBar()->setValue(int(at.center().x() - viewport()->width() / 2.0));
    }
    viewport()->update();
}

void PdfPagesView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(tr("Copy"), this, [this] { copy(); });
    copyAction->setEnabled(hasSelection());
    menu.addAction(tr("Select All"), this, [this] { selectAll(); });
    menu.addSeparator();
    menu.addAction(tr("Zoom In"), this, [this] { zoomIn(); })->setEnabled(m_zoom < maximumZoom);
    menu.addAction(tr("Zoom Out"), this, [this] { zoomOut(); })->setEnabled(m_zoom > minimumZoom);
    menu.addAction(tr("Fit Width"), this, [this] { setZoom(1.0); });
    menu.exec(event->globalPos());
}

} // namespace kestrow::files
