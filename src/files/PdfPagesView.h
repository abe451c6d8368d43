#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QImage>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <optional>


namespace kestrow::files {

// The pages of a PDF in one vertical scroll, drawn from Qt PDF's document:
// at 100 % the widest page fits the view's width; Ctrl with the wheel,
// Ctrl++ / Ctrl+- and Ctrl+0 zoom; Home and End go to the first and the last
// page. Dragging selects text (also across pages), Ctrl+A selects all of it,
// and Ctrl+C or the context menu copies it. Qt's own PDF view of this Qt
// version cannot select, hence this one.
//
// Pages are drawn in tiles of at most kTile × kTile device pixels, only
// those in view, rendered on worker threads: a page at a high zoom on a
// high-density screen would be hundreds of megabytes in one picture. A tile
// not rendered yet shows the page's white.
class PdfPagesView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit PdfPagesView(QWidget *parent = nullptr);
    ~PdfPagesView() override;

    // None shows only the background.
    void setDocument(QPdfDocument *document);
    QPdfDocument *document() const { return m_document; }

    static constexpr qreal minimumZoom = 0.25;
    static constexpr qreal maximumZoom = 5.0;
    qreal zoom() const { return m_zoom; }
    void setZoom(qreal zoom);
    void zoomIn();
    void zoomOut();

    bool hasSelection() const { return !m_selection.isEmpty(); }
    QString selectedText() const;
    void selectAll();
    void clearSelection();
    void copy() const;

    // Where a page is drawn, in the view's own coordinates (scrolled).
    QRectF pageRectInView(int page) const;
    // Pixels per point at the present zoom and width.
    qreal scale() const { return m_scale; }
    // The page in the middle of the view (0-based); -1 without pages.
    int currentPage() const;
    int pageCount() const { return int(m_pages.size()); }

    // Find: every match of `query` in the pages' text, a page per turn of
    // the event loop; the first match from the current page is shown. An
    // empty query ends the find.
    void find(const QString &query, Qt::CaseSensitivity cs);
    void goToMatch(bool forward);
    bool isSearching() const { return m_findTimer.isActive(); }
    qsizetype matchCount() const { return m_matches.size(); }
    std::optional<int> currentMatch() const { return m_currentMatch; }

    static constexpr int kTile = 512;
    // For tests: tiles on hand and being rendered, the largest picture, and
    // how often a page's whole text was read.
    qsizetype tilesCached() const { return m_tiles.size(); }
    qsizetype tilesPending() const { return m_pending.size(); }
    QSize largestPicture() const { return m_largestPicture; }
    int textReads() const { return m_textReads; }

Q_SIGNALS:
    void zoomChanged(qreal zoom);
    void selectionChanged();
    void currentPageChanged(int page);
    // The find's state: searching, the matches so far and the one shown.
    void findChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    struct Spot {
        int page;
        QPointF point; // in page points
    };
    void relayout(std::optional<QPointF> keepAt = std::nullopt);
    std::optional<Spot> spotAt(QPoint viewPoint, bool nearest) const;
    void selectBetween(const Spot &from, const Spot &to);
    // The whole text of a page, read once per document.
    const QPdfSelection &pageText(int page);
    void dropPictures();
    void requestTile(int page, QRect tile);
    void searchNextPage();
    void showCurrentMatch();
    void notePage();

    struct Match {
        int page;
        QList<QPolygonF> bounds; // in page points
    };

    QPointer<QPdfDocument> m_document;
    qreal m_zoom = 1.0;
    qreal m_scale = 1.0;
    // Page rectangles in content pixels, before scrolling.
    QList<QRectF> m_pages;
    QSize m_contentSize;
    // Tiles by page and tile origin, in device pixels at the present scale;
    // a new scale or document starts a new generation.
    QHash<quint64, QImage> m_tiles;
    QSet<quint64> m_pending;
    quint64 m_tileGeneration = 0;
    qreal m_tileDpr = 0;
    QThreadPool m_renderers;
    QSize m_largestPicture;
    QHash<int, QPdfSelection> m_pageTexts;
    int m_textReads = 0;
    int m_shownPage = -1;
    QString m_query;
    Qt::CaseSensitivity m_case = Qt::CaseInsensitive;
    int m_searchedPages = 0;
    int m_searchStart = 0;
    QTimer m_findTimer;
    QList<Match> m_matches;
    std::optional<int> m_currentMatch;
    std::optional<Spot> m_anchor;
    QList<QPdfSelection> m_selection;
    QList<int> m_selectionPages;
    bool m_relayingOut = false;
};

} // namespace kestrow::files
