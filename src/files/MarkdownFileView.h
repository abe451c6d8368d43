#pragma once

#include "files/DocumentWebView.h"
#include "files/FileRecords.h"

#include <QCoroTask>
#include <QWidget>

class QLabel;
class QStackedLayout;

namespace kestrow::files {

// A fetched Markdown file rendered (GitHub-flavoured, safe mode) with the
// GitHub style of the current appearance. The page is written beside the
// local copy, so its relative images resolve to the copies the model fetched;
// it runs no script and loads nothing outside the session folder.
class MarkdownFileView : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownFileView(QWidget *parent = nullptr);
    void setFile(const FetchedFile &file, const QString &readAccess);

    DocumentWebView *webView() const { return m_web; }
    QLabel *notice() const { return m_notice; }
    bool isShowingText() const { return m_hasText; }
    // "<n> image(s) could not be fetched."
    static QString noticeText(int failed);
    // Where the page of a local copy is written.
    static QString pagePath(const QString &localPath);

Q_SIGNALS:
    void pageLoaded(bool ok);

private:
    QCoro::Task<> load(quint64 generation, QString localPath, QString root, bool dark, QString background);
    void startLoad();

    QLabel *m_notice = nullptr;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_spinner = nullptr;
    DocumentWebView *m_web = nullptr;
    QString m_localPath;
    QString m_root;
    bool m_hasText = false;
    quint64 m_generation = 0;
};

} // namespace kestrow::files
