#pragma once

#include "files/FileRecords.h"

#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QStackedLayout;
class QToolButton;

namespace kestrow {
class ToastState;
class ToastView;
class UserDefaults;
}

namespace kestrow::files {

class ChangeBadge;
class CodeTextView;
class DiffFileView;
class FileViewerModel;
class HtmlFileView;
class ImageFileView;
class MarkdownFileView;
class PathLabel;
class PdfFileView;

// What the copy button may do with a file.
enum class CopyAvailability { available, unsupported, tooLarge };
CopyAvailability copyAvailability(const FetchedFile &file);

// The open-file pane: a header with the path, the change mark and the pane's
// commands, and the fetch error, the fetch progress or the content view of
// the file's kind. Each kind's view is made once and reused.
class FileContentView : public QWidget {
    Q_OBJECT
public:
    static const QString wrapLinesKey; // "fileViewerWrapLines"
    static constexpr qint64 kCopyLimit = 10485760;

    FileContentView(FileViewerModel *model, bool isCompact, std::shared_ptr<UserDefaults> defaults,
                    QWidget *parent = nullptr);

    bool showSource() const { return m_showSource; }
    void setShowSource(bool source);
    bool wrapLines() const;
    bool isCopying() const { return m_copying; }
    ToastState *toast() const { return m_toast; }
    void copy();

    // The body shown now (one of the views below, or a panel).
    QWidget *currentBody() const;
    CodeTextView *codeView() const { return m_code; }
    DiffFileView *diffView() const { return m_diff; }
    HtmlFileView *htmlView() const { return m_html; }
    MarkdownFileView *markdownView() const { return m_markdown; }
    ImageFileView *imageView() const { return m_image; }
    PdfFileView *pdfView() const { return m_pdf; }
    QString progressText() const;

    // The folder the web views may read: this session's folder of the cache.
    QString readAccess() const;

private:
    void refresh();
    void refreshHeader();
    void refreshBody();
    template <class T, class... A>
    T *ensure(T *&slot, A &&...args);

    QPointer<FileViewerModel> m_model;
    bool m_compact;
    std::shared_ptr<UserDefaults> m_defaults;
    bool m_showSource = false;
    bool m_copying = false;
    std::optional<Selection> m_lastSelection;
    bool m_seenFirst = false;

    QStackedLayout *m_outer = nullptr;
    QWidget *m_noSelection = nullptr;
    QWidget *m_selected = nullptr;
    // header
    QWidget *m_header = nullptr;
    QToolButton *m_close = nullptr;
    QLabel *m_diffMark = nullptr;
    ChangeBadge *m_badge = nullptr;
    PathLabel *m_path = nullptr;
    QLabel *m_size = nullptr;
    QWidget *m_spinner = nullptr;
    QToolButton *m_sourceButton = nullptr;
    QToolButton *m_wrapButton = nullptr;
    QToolButton *m_copyButton = nullptr;
    QToolButton *m_fetchAgain = nullptr;
    // body
    QWidget *m_bodyHost = nullptr;
    QStackedLayout *m_body = nullptr;
    QWidget *m_errorPanel = nullptr;
    QLabel *m_errorText = nullptr;
    QWidget *m_progressPanel = nullptr;
    QLabel *m_progressText = nullptr;
    QWidget *m_binary = nullptr;
    QLabel *m_binarySize = nullptr;
    CodeTextView *m_code = nullptr;
    DiffFileView *m_diff = nullptr;
    HtmlFileView *m_html = nullptr;
    MarkdownFileView *m_markdown = nullptr;
    ImageFileView *m_image = nullptr;
    PdfFileView *m_pdf = nullptr;
    ToastState *m_toast = nullptr;
    ToastView *m_toastView = nullptr;
};

} // namespace kestrow::files
