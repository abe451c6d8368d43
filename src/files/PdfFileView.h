#pragma once

#include "files/FileRecords.h"

#include <QWidget>

class QPdfDocument;
class QPdfView;

namespace kestrow::files {

// A fetched PDF: every page in one vertical scroll, scaled to the view's
// width, on the surface colour. Qt's PDF view of this Qt version cannot
// select text; reading, scrolling and zooming work.
class PdfFileView : public QWidget {
    Q_OBJECT
public:
    explicit PdfFileView(QWidget *parent = nullptr);
    void setFile(const FetchedFile &file);
    QPdfView *pdfView() const { return m_view; }
    QPdfDocument *document() const { return m_document; }
    // The file whose document is open; empty when none opened.
    const QString &openPath() const { return m_openPath; }

private:
    QPdfView *m_view = nullptr;
    QPdfDocument *m_document = nullptr;
    QString m_openPath;
};

} // namespace kestrow::files
