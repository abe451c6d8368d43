#include "files/DiffFileView.h"

#include "files/FileViewerStyle.h"
#include "platform/SegmentAccessibility.h"
#include "platform/UserDefaults.h"
#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"

#include <QButtonGroup>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace kestrow::files {

namespace {

constexpr char kPageResource[] = ":/fileviewer/diff2html/diff2html.html";
constexpr char kRootPageResource[] = ":/fileviewer/diff2html.html";

QString jsonLiteral(const QString &s)
{
    const QByteArray json = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString schemeName()
{
    return TerminalAppearance::shared().mode() == TerminalPalette::Mode::dark ? QStringLiteral("dark")
                                                                               : QStringLiteral("light");
}

} // namespace

QString diffStyleRawValue(DiffStyle s)
{
    return s == DiffStyle::unified ? QStringLiteral("line-by-line") : QStringLiteral("side-by-side");
}

QString diffStyleTitle(DiffStyle s)
{
    return s == DiffStyle::unified ? QStringLiteral("Unified") : QStringLiteral("Side by side");
}

DiffStyle effectiveDiffStyle(bool isCompact, const QString &stored)
{
    if (isCompact || stored == QLatin1String("line-by-line"))
        return DiffStyle::unified;
    return DiffStyle::sideBySide;
}

// ---------------------------------------------------------------------------

std::optional<QUrl> DiffWebView::pageUrl()
{
    static const std::optional<QUrl> url = []() -> std::optional<QUrl> {
        if (QFile::exists(QString::fromLatin1(kPageResource)))
            return QUrl(QStringLiteral("qrc") + QString::fromLatin1(kPageResource));
        if (QFile::exists(QString::fromLatin1(kRootPageResource)))
            return QUrl(QStringLiteral("qrc") + QString::fromLatin1(kRootPageResource));
        return std::nullopt;
    }();
    return url;
}

DiffWebView::DiffWebView(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_profile = makeFileViewerProfile(QString(), this);
    m_page = new FileViewerPage(m_profile.profile, this);
    m_page->setBackgroundColor(Qt::transparent);
    m_bridge = new DiffPageBridge(this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QStringLiteral("rendered"), m_bridge);
    m_page->setWebChannel(m_channel);
    // A report about an earlier call (a diff since replaced) says nothing
    // about the one being drawn.
    connect(m_bridge, &DiffPageBridge::posted, this, [this](int call) {
        if (quint64(call) == m_callGeneration)
            setRendered(true);
    });
    connect(m_bridge, &DiffPageBridge::drawn, this, [this](int call) {
        if (quint64(call) == m_callGeneration) {
            m_complete = true;
            setRendered(true);
        }
    });
    m_host = new WebViewHost(this);
    layout->addWidget(m_host);
    m_view = new QWebEngineView(m_host->surface());
    m_view->setPage(m_page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_host->surface()->layout()->addWidget(m_view);
    connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool) {
        m_pageReady = true;
        applyScheme();
        renderIfReady();
    });
    connect(&TerminalAppearance::shared(), &TerminalAppearance::modeChanged, this, &DiffWebView::applyScheme);
    if (const auto url = pageUrl())
        m_page->load(*url);
    else
        m_page->setHtml(
            QStringLiteral("<p style='font-family:system-ui;color:gray'>diff2html assets are missing from the app bundle.</p>"));
}

DiffWebView::~DiffWebView()
{
    // The page goes before its profile.
    delete m_view;
    delete m_page;
}

void DiffWebView::setRendered(bool rendered)
{
    if (m_rendered == rendered)
        return;
    m_rendered = rendered;
    Q_EMIT renderedChanged(rendered);
}

void DiffWebView::showDiff(const QString &diffText, DiffStyle style)
{
    m_pending = std::make_pair(diffText, style);
    renderIfReady();
}

void DiffWebView::applyScheme()
{
    if (m_pageReady)
        m_page->runJavaScript(QStringLiteral("typeof setScheme === 'function' && setScheme(%1);").arg(jsonLiteral(schemeName())));
}

void DiffWebView::renderIfReady()
{
    if (!m_pageReady || !m_pending)
        return;
    if (m_lastRendered && *m_lastRendered == *m_pending)
        return;
    m_lastRendered = m_pending;
    setRendered(false);
    m_complete = false;
    m_renderFailed = false;
    ++m_renderCalls;
    const quint64 call = ++m_callGeneration;
    // runJavaScript reports no script error, so the call reports its own outcome.
    const QString script =
        QStringLiteral("(function(){ try { render(%1, %2, %3); return true; } catch (e) { return false; } })()")
            .arg(jsonLiteral(m_pending->first), jsonLiteral(diffStyleRawValue(m_pending->second)))
            .arg(call);
    QPointer<DiffWebView> self(this);
    m_page->runJavaScript(script, [self, call](const QVariant &result) {
        if (!self || self->m_callGeneration != call)
            return;
        // The call returns before the page has laid out or painted anything
        // (a large diff takes it seconds): the page's own reports say when
        // the diff is on screen. A failed call sends none.
        if (result.toBool() != true) {
            self->m_renderFailed = true;
            self->setRendered(true);
        }
    });
}

// ---------------------------------------------------------------------------

const QString DiffFileView::storedStyleKey = QStringLiteral("fileViewerDiffStyle");

DiffFileView::DiffFileView(std::shared_ptr<UserDefaults> defaults, QWidget *parent)
    : QWidget(parent), m_defaults(defaults ? std::move(defaults) : UserDefaults::standard())
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("quorl.fileviewer.diffheader"));
    style::fill(m_header, surfaceColor(3).resolve());
    auto *row = new QHBoxLayout(m_header);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(10);
    m_cutNotice = new QLabel(QStringLiteral("\u2702 Diff cut at 2 MB"), m_header);
    m_cutNotice->setFont(style::caption2(this));
    QPalette np = m_cutNotice->palette();
    np.setColor(QPalette::WindowText, style::orange());
    m_cutNotice->setPalette(np);
    row->addWidget(m_cutNotice);
    row->addStretch(1);
    m_styleControl = new QWidget(m_header);
    m_styleControl->setObjectName(QStringLiteral("quorl.fileviewer.diffstyle"));
    m_styleControl->setAccessibleName(QStringLiteral("Layout"));
    m_styleControl->setMaximumWidth(220);
    auto *seg = new QHBoxLayout(m_styleControl);
    seg->setContentsMargins(0, 0, 0, 0);
    seg->setSpacing(0);
    auto *group = new QButtonGroup(m_styleControl);
    for (DiffStyle s : {DiffStyle::sideBySide, DiffStyle::unified}) {
        auto *b = new DiffStyleButton(m_styleControl);
        // Marked before anything of it is announced, which would settle its
        // accessible reading.
        markAsSegment(b);
        b->setText(diffStyleTitle(s));
        b->setCheckable(true);
        b->setObjectName(QStringLiteral("quorl.fileviewer.diffstyle.") + diffStyleRawValue(s));
        group->addButton(b);
        seg->addWidget(b);
        connect(b, &QToolButton::clicked, this, [this, s] { chooseStyle(s); });
        (s == DiffStyle::sideBySide ? m_sideBySide : m_unified) = b;
    }
    row->addWidget(m_styleControl);
    col->addWidget(m_header);

    m_placeholder = style::emptyState(QStringLiteral("doc.zipper"), QStringLiteral("Binary file; no text diff."), this, 30);
    col->addWidget(m_placeholder, 1);
    m_webArea = new QWidget(this);
    auto *webLayout = new QVBoxLayout(m_webArea);
    webLayout->setContentsMargins(0, 0, 0, 0);
    col->addWidget(m_webArea, 1);

    m_overlay = new QWidget(m_webArea);
    m_overlay->setObjectName(QStringLiteral("quorl.fileviewer.diffloading"));
    style::fill(m_overlay, surfaceColor(13).resolve());
    auto *ov = new QVBoxLayout(m_overlay);
    ov->addStretch(1);
    ov->addWidget(style::busyIndicator(m_overlay), 0, Qt::AlignCenter);
    ov->addStretch(1);

    connect(m_defaults.get(), &UserDefaults::valueChanged, this, [this](const QString &key) {
        if (key == storedStyleKey)
            refresh();
    });
    connect(&TerminalAppearance::shared(), &TerminalAppearance::modeChanged, this, [this] {
        style::fill(m_header, surfaceColor(3).resolve());
        style::fill(m_overlay, surfaceColor(13).resolve());
    });
    m_placeholder->hide();
    m_webArea->hide();
}

QString DiffFileView::storedStyle() const
{
    return m_defaults->stringValue(storedStyleKey).value_or(QStringLiteral("side-by-side"));
}

DiffStyle DiffFileView::effectiveStyle() const
{
    return effectiveDiffStyle(m_compact, storedStyle());
}

void DiffFileView::chooseStyle(DiffStyle style)
{
    m_defaults->setValue(storedStyleKey, diffStyleRawValue(style));
    refresh();
}

void DiffFileView::setDiff(const DiffDocument &diff, bool isCompact)
{
    m_diff = diff;
    m_compact = isCompact;
    refresh();
}

void DiffFileView::refresh()
{
    if (!m_diff)
        return;
    const DiffDocument &d = *m_diff;
    m_header->setVisible(!(m_compact && !d.truncated && !d.isBinary));
    m_cutNotice->setVisible(d.truncated);
    m_styleControl->setVisible(!m_compact && !d.isBinary);
    const DiffStyle style = effectiveStyle();
    m_sideBySide->setChecked(style == DiffStyle::sideBySide);
    m_unified->setChecked(style == DiffStyle::unified);
    m_placeholder->setVisible(d.isBinary);
    m_webArea->setVisible(!d.isBinary);
    if (d.isBinary)
        return;
    if (!m_web) {
        m_web = new DiffWebView(m_webArea);
        m_webArea->layout()->addWidget(m_web);
        // The cover lies over the page, in the page's own window.
        m_overlay->setParent(m_web->host()->surface());
        connect(m_web, &DiffWebView::renderedChanged, this, [this](bool r) {
            m_overlay->setVisible(!r);
            if (!r)
                m_overlay->raise();
            Q_EMIT renderedChanged(r);
        });
        m_overlay->setVisible(true);
        m_overlay->raise();
    }
    m_web->showDiff(d.text, style);
    m_overlay->setGeometry(m_overlay->parentWidget()->rect());
    m_overlay->setVisible(!m_web->isRendered());
    m_overlay->raise();
}

void DiffFileView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_overlay)
        m_overlay->setGeometry(m_overlay->parentWidget()->rect());
}

} // namespace kestrow::files
