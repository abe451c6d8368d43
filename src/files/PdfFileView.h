#pragma once

#include "files/FileRecords.h"

#include <QWidget>

class QLabel;
class QPdfDocument;

namespace kestrow::files {

class FindBar;
class PdfPagesView;

// A fetched PDF: every page in one vertical scroll, scaled to the view's
// width, on the surface colour, with zoom, text selection, find (Ctrl+F) and
// the page in view ("Page 2 of 12") below.
class PdfFileView : public QWidget {
    Q_OBJECT
public:
    explicit PdfFileView(QWidget *parent = nullptr);
    void setFile(const FetchedFile &file);
    PdfPagesView *pagesView() const { return m_view; }
    FindBar *findBar() const { return m_find; }
    QLabel *pageLabel() const { return m_page; }
    QPdfDocument *document() const { return m_document; }
    // The file whose document is open; empty when none opened.
    const QString &openPath() const { return m_openPath; }

private:
    void showPage();
    void showFind();

    PdfPagesView *m_view = nullptr;
    FindBar *m_find = nullptr;
    QLabel *m_page = nullptr;
    QPdfDocument *m_document = nullptr;
    QString m_openPath;
};

} // namespace kestrow::files
