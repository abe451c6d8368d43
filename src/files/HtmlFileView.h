#pragma once

#include "files/DocumentWebView.h"
#include "files/FileRecords.h"

#include <QWidget>

class QLabel;

namespace kestrow::files {

// A fetched HTML or SVG document in a web view: its render copy when there is
// one, else its local copy, read from the session folder (`readAccess`) only.
class HtmlFileView : public QWidget {
    Q_OBJECT
public:
    explicit HtmlFileView(QWidget *parent = nullptr);
    void setFile(const FetchedFile &file, const QString &readAccess);
    DocumentWebView *webView() const { return m_web; }
    QLabel *notice() const { return m_notice; }
    // "<n> referenced resource(s) could not be fetched."
    static QString noticeText(int failed);

private:
    QLabel *m_notice = nullptr;
    DocumentWebView *m_web = nullptr;
};

} // namespace kestrow::files
