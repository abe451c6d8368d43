#pragma once

#include "files/FileRecords.h"
#include "files/FileViewerWeb.h"
#include "files/WebViewHost.h"

#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QWebEngineView;
class QWebChannel;

namespace kestrow {
class UserDefaults;
}

namespace kestrow::files {

// The two layouts of a diff; the raw values are diff2html's output formats.
enum class DiffStyle { sideBySide, unified };
QString diffStyleRawValue(DiffStyle s);
QString diffStyleTitle(DiffStyle s);
// `unified` when compact or stored as "line-by-line", else side by side.
DiffStyle effectiveDiffStyle(bool isCompact, const QString &stored);

// The object the diff page reports to ("rendered" on its web channel), with
// the number of the render call each report is about: `post` once the first
// screen is painted, `finished` once the whole diff is.
class DiffPageBridge : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
public Q_SLOTS:
    void post(int call) { Q_EMIT posted(call); }
    void finished(int call) { Q_EMIT drawn(call); }
Q_SIGNALS:
    void posted(int call);
    void drawn(int call);
};

// The bundled diff2html page in a web view: loaded once, then each new
// (text, style) pair is one render call. Our own page, so script runs here,
// but it loads nothing beyond the application's resources.
class DiffWebView : public QWidget {
    Q_OBJECT
public:
    explicit DiffWebView(QWidget *parent = nullptr);
    ~DiffWebView() override;

    void showDiff(const QString &diffText, DiffStyle style);
    // The first screen of the current diff is painted (or its render failed).
    bool isRendered() const { return m_rendered; }
    // Every row of the current diff is painted.
    bool isComplete() const { return m_complete; }
    void setRendered(bool rendered);
    bool pageReady() const { return m_pageReady; }
    // The last render call threw (or the page has no render function).
    bool renderFailed() const { return m_renderFailed; }
    int renderCalls() const { return m_renderCalls; }
    FileViewerPage *page() const { return m_page; }
    QWebEngineView *view() const { return m_view; }
    // Where the view is drawn (a window of its own over this widget).
    WebViewHost *host() const { return m_host; }
    // The page's URL: the bundled page, or none when it is missing.
    static std::optional<QUrl> pageUrl();

Q_SIGNALS:
    void renderedChanged(bool rendered);

private:
    void renderIfReady();
    void applyScheme();

    FileViewerProfile m_profile;
    FileViewerPage *m_page = nullptr;
    QWebEngineView *m_view = nullptr;
    WebViewHost *m_host = nullptr;
    QWebChannel *m_channel = nullptr;
    DiffPageBridge *m_bridge = nullptr;
    std::optional<std::pair<QString, DiffStyle>> m_pending;
    std::optional<std::pair<QString, DiffStyle>> m_lastRendered;
    bool m_pageReady = false;
    bool m_rendered = false;
    bool m_complete = false;
    bool m_renderFailed = false;
    int m_renderCalls = 0;
    quint64 m_callGeneration = 0;
};

// The diff pane: header (cut notice, layout control), the binary placeholder
// or the web view under its loading overlay.
// One choice of the layout control. A class of its own, so that screen
// readers get it as a radio button (see markAsSegment) rather than from Qt's
// answer for every QToolButton.
class DiffStyleButton : public QToolButton {
    Q_OBJECT
public:
    using QToolButton::QToolButton;
};

class DiffFileView : public QWidget {
    Q_OBJECT
public:
    static const QString storedStyleKey; // "fileViewerDiffStyle"

    explicit DiffFileView(std::shared_ptr<UserDefaults> defaults, QWidget *parent = nullptr);

    void setDiff(const DiffDocument &diff, bool isCompact);
    DiffStyle effectiveStyle() const;
    bool isRendered() const { return m_web && m_web->isRendered(); }
    bool isComplete() const { return m_web && m_web->isComplete(); }
    DiffWebView *webView() const { return m_web; }
    QWidget *header() const { return m_header; }
    QWidget *loadingOverlay() const { return m_overlay; }

Q_SIGNALS:
    void renderedChanged(bool rendered);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void chooseStyle(DiffStyle style);
    QString storedStyle() const;

    std::shared_ptr<UserDefaults> m_defaults;
    std::optional<DiffDocument> m_diff;
    bool m_compact = false;
    QWidget *m_header = nullptr;
    QLabel *m_cutNotice = nullptr;
    QWidget *m_styleControl = nullptr;
    QToolButton *m_sideBySide = nullptr;
    QToolButton *m_unified = nullptr;
    QWidget *m_placeholder = nullptr;
    QWidget *m_webArea = nullptr;
    QPointer<DiffWebView> m_web;
    QWidget *m_overlay = nullptr;
};

} // namespace kestrow::files
