#include "webpreview/WebPreviewScreen.h"

#include "files/FileViewerStyle.h"
#include "files/WebViewHost.h"
#include "quorl/session/QuorlSession.h"
#include "terminal/InterfaceColors.h"
#include "webpreview/ServerInfoView.h"
#include "webpreview/WebPreviewModel.h"
#include "webpreview/WebPreviewTab.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace kestrow::webpreview {

namespace {

QLabel *glyphLabel(const QString &symbol, int pixelSize, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(symbolGlyph(symbol), parent);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixelSize);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

void setInk(QWidget *w, const QColor &c)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::ButtonText, c);
    w->setPalette(p);
}

QColor surface(int level)
{
    return surfaceColor(uint8_t(level)).resolve();
}

} // namespace

// --- chip ----------------------------------------------------------------------

ServerChip::ServerChip(WebPreviewTab *tab, QWidget *parent) : QFrame(parent), m_tab(tab)
{
    setObjectName(QStringLiteral("quorl.webpreview.tab.") + QString::number(tab->id()));
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 7, 12, 7);
    row->setSpacing(6);
    m_busy = glyphLabel(QStringLiteral("arrow.clockwise"), 10, files::style::secondary(this), this);
    m_busy->setObjectName(QStringLiteral("quorl.webpreview.tab.loading"));
    row->addWidget(m_busy);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(files::style::callout(this));
    row->addWidget(m_title);
    m_info = new QToolButton(this);
    m_info->setObjectName(QStringLiteral("quorl.webpreview.info"));
    m_info->setText(symbolGlyph(QStringLiteral("info.circle")));
    m_info->setToolTip(QStringLiteral("Server details"));
    m_info->setAccessibleName(QStringLiteral("Server details"));
    m_info->setAutoRaise(true);
    QFont glyphs(QStringLiteral("DejaVu Sans"));
    glyphs.setPixelSize(13);
    m_info->setFont(glyphs);
    row->addWidget(m_info);
    connect(m_info, &QToolButton::clicked, this, &ServerChip::showInfo);
    connect(tab, &WebPreviewTab::changed, this, &ServerChip::refresh);
    refresh();
}

void ServerChip::refresh()
{
    if (!m_tab)
        return;
    m_busy->setVisible(m_tab->isLoading());
    m_title->setText(m_tab->title());
    QFont f = files::style::callout(this);
    f.setWeight(m_selected ? QFont::DemiBold : QFont::Normal);
    m_title->setFont(f);
    setInk(m_title, m_selected ? palette().color(QPalette::Text) : files::style::secondary(this));
    m_info->setVisible(m_selected);
    setToolTip(m_tab->subtitle());
    setAccessibleName(m_tab->title());
    update();
}

void ServerChip::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    if (!selected && m_popover)
        m_popover->close();
    refresh();
}

void ServerChip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT selectRequested();
    QFrame::mousePressEvent(event);
}

void ServerChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    const QColor accent = files::style::accent(this);
    QColor fill = m_selected ? accent : surface(8);
    if (m_selected)
        fill.setAlphaF(0.25);
    p.fillPath(path, fill);
    if (m_selected) {
        p.setPen(QPen(accent, 1));
        p.drawPath(path);
    }
}

ServerInfoView *ServerChip::infoView() const
{
    return m_popover ? m_popover->findChild<ServerInfoView *>() : nullptr;
}

void ServerChip::showInfo()
{
    if (!m_tab)
        return;
    if (!m_popover) {
        m_popover = new QFrame(this, Qt::Popup);
        m_popover->setObjectName(QStringLiteral("quorl.webpreview.info.popover"));
        m_popover->setAttribute(Qt::WA_DeleteOnClose);
        m_popover->setFrameShape(QFrame::StyledPanel);
        auto *l = new QVBoxLayout(m_popover);
        l->setContentsMargins(0, 0, 0, 0);
        auto *view = new ServerInfoView(m_tab, m_popover);
        view->setFixedWidth(440);
        l->addWidget(view);
        // Wrapped values change the height: follow them.
        connect(m_tab, &WebPreviewTab::changed, m_popover, [popover = m_popover.data()] { popover->adjustSize(); });
    }
    m_popover->adjustSize();
    m_popover->move(m_info->mapToGlobal(QPoint(0, m_info->height())));
    m_popover->show();
    QPointer<WebPreviewTab> tab = m_tab;
    [](QPointer<WebPreviewTab> tab) -> QCoro::Task<void> {
        if (tab) {
            auto measuring = tab->refreshCacheUsage();
            co_await measuring;
        }
    }(tab);
}

// --- screen --------------------------------------------------------------------

WebPreviewScreen::WebPreviewScreen(QuorlSession *session, std::shared_ptr<WebPreviewModel> model, Options options,
                                   QWidget *parent)
    : QWidget(parent), m_session(session), m_model(std::move(model)), m_workspaceId(m_model->workspaceId()),
      m_options(options)
{
    setObjectName(QStringLiteral("quorl.webpreview.screen"));
    setAutoFillBackground(true);
    files::style::fill(this, surface(0));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // Top bar
    auto *topBar = new QWidget(this);
    topBar->setMinimumHeight(34);
    files::style::fill(topBar, palette().color(QPalette::Window));
    auto *top = new QHBoxLayout(topBar);
    top->setContentsMargins(10, 4, 4, 4);
    top->setSpacing(8);
    top->addWidget(glyphLabel(QStringLiteral("globe"), 12, files::style::secondary(this), topBar));
    top->addSpacing(-2);
    m_title = new QLabel(topBar);
    m_title->setObjectName(QStringLiteral("quorl.webpreview.title"));
    m_title->setTextFormat(Qt::PlainText);
    QFont tf = files::style::caption(this);
    tf.setWeight(QFont::DemiBold);
    m_title->setFont(tf);
    top->addWidget(m_title);
    top->addStretch(1);
    if (m_options.screenButtons) {
        top->addSpacing(10);
        top->addWidget(m_options.screenButtons);
    }
    if (m_options.minimizeButton && !m_options.isCompact)
        top->addWidget(m_options.minimizeButton);
    col->addWidget(topBar);
    col->addWidget(files::style::divider(this));

    // Chip bar
    auto *chipBar = new QWidget(this);
    chipBar->setObjectName(QStringLiteral("quorl.webpreview.chips"));
    files::style::fill(chipBar, surface(3));
    auto *bar = new QHBoxLayout(chipBar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    auto *scroll = new QScrollArea(chipBar);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto *strip = new QWidget(scroll);
    files::style::fill(strip, surface(3));
    m_chipRow = new QHBoxLayout(strip);
    m_chipRow->setContentsMargins(8, 6, 8, 6);
    m_chipRow->setSpacing(6);
    m_scanning = glyphLabel(QStringLiteral("arrow.clockwise"), 12, files::style::secondary(this), strip);
    m_scanning->setObjectName(QStringLiteral("quorl.webpreview.scanning"));
    m_scanning->setContentsMargins(6, 0, 6, 0);
    m_chipRow->addWidget(m_scanning);
    m_rescan = new QToolButton(strip);
    m_rescan->setObjectName(QStringLiteral("quorl.webpreview.rescan"));
    m_rescan->setText(symbolGlyph(QStringLiteral("arrow.triangle.2.circlepath")));
    m_rescan->setToolTip(QStringLiteral("Look for servers again"));
    m_rescan->setAccessibleName(QStringLiteral("Look for servers again"));
    m_rescan->setAutoRaise(true);
    QFont glyphs(QStringLiteral("DejaVu Sans"));
    glyphs.setPixelSize(14);
    m_rescan->setFont(glyphs);
    m_chipRow->addWidget(m_rescan);
    m_chipRow->addStretch(1);
    scroll->setWidget(strip);
    scroll->setFixedHeight(strip->sizeHint().height() + 8);
    bar->addWidget(scroll, 1);
    m_navigation = new NavigationControls(chipBar);
    bar->addWidget(m_navigation);
    col->addWidget(chipBar);
    col->addWidget(files::style::divider(this));

    // Content
    m_content = new QStackedWidget(this);
    m_tabPage = new QWidget(m_content);
    m_tabPage->setObjectName(QStringLiteral("quorl.webpreview.page"));
    auto *tabStack = new QStackedLayout(m_tabPage);
    // The page is drawn in a window of its own over this place, so the rest
    // of the window keeps painting on the raster path.
    auto *viewHost = new files::WebViewHost(m_tabPage);
    m_tabLayout = static_cast<QVBoxLayout *>(viewHost->surface()->layout());
    tabStack->addWidget(viewHost);
    m_failure = new QWidget(m_tabPage);
    m_failure->setObjectName(QStringLiteral("quorl.webpreview.failure"));
    m_failure->setAutoFillBackground(true);
    files::style::fill(m_failure, surface(0));
    {
        auto *f = new QVBoxLayout(m_failure);
        f->setContentsMargins(24, 24, 24, 24);
        f->setSpacing(10);
        f->addStretch(1);
        f->addWidget(glyphLabel(QStringLiteral("wifi.exclamationmark"), 36, files::style::tertiary(this), m_failure));
        auto *t = new QLabel(QStringLiteral("The page could not be loaded."), m_failure);
        t->setAlignment(Qt::AlignCenter);
        t->setFont(files::style::callout(this));
        setInk(t, files::style::secondary(this));
        f->addWidget(t);
        m_failureText = new QLabel(m_failure);
        m_failureText->setObjectName(QStringLiteral("quorl.webpreview.failure.text"));
        m_failureText->setTextFormat(Qt::PlainText);
        m_failureText->setAlignment(Qt::AlignCenter);
        m_failureText->setWordWrap(true);
        m_failureText->setFont(files::style::caption2(this));
        setInk(m_failureText, files::style::tertiary(this));
        f->addWidget(m_failureText);
        auto *reload = new QPushButton(QStringLiteral("Reload"), m_failure);
        reload->setObjectName(QStringLiteral("quorl.webpreview.failure.reload"));
        f->addWidget(reload, 0, Qt::AlignCenter);
        f->addStretch(1);
        connect(reload, &QPushButton::clicked, this, [this] {
            if (m_shownTab)
                m_shownTab->reload();
        });
    }
    tabStack->addWidget(m_failure);
    m_content->addWidget(m_tabPage);

    m_error = placeholder(QStringLiteral("exclamationmark.triangle"), &m_errorTitle, nullptr,
                          QStringLiteral("quorl.webpreview.error"));
    m_content->addWidget(m_error);
    QLabel *emptyTitle = nullptr;
    m_empty = placeholder(QStringLiteral("globe"), &emptyTitle, &m_emptyDetail, QStringLiteral("quorl.webpreview.empty"));
    emptyTitle->setText(QStringLiteral("No web server is running in this workspace."));
    m_content->addWidget(m_empty);
    m_looking = new QWidget(m_content);
    m_looking->setObjectName(QStringLiteral("quorl.webpreview.looking"));
    {
        auto *l = new QVBoxLayout(m_looking);
        l->setSpacing(10);
        l->addStretch(1);
        l->addWidget(files::style::busyIndicator(m_looking), 0, Qt::AlignCenter);
        auto *t = new QLabel(QStringLiteral("Looking for web servers\u2026"), m_looking);
        t->setAlignment(Qt::AlignCenter);
        t->setFont(files::style::callout(this));
        setInk(t, files::style::secondary(this));
        l->addWidget(t);
        l->addStretch(1);
    }
    m_content->addWidget(m_looking);
    col->addWidget(m_content, 1);

    connect(m_rescan, &QToolButton::clicked, this, [this] { m_model->rescan(); });
    connect(m_model.get(), &WebPreviewModel::changed, this, &WebPreviewScreen::refresh);
    if (m_session)
        connect(m_session, &QuorlSession::changed, this, [this] { m_title->setText(title()); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &WebPreviewScreen::updateVisibility);
    refresh();
}

WebPreviewScreen::~WebPreviewScreen()
{
    // The web view belongs to its tab: it must not go with the screen.
    if (m_shownTab && m_shownTab->webView()) {
        m_shownTab->webView()->hide();
        m_shownTab->webView()->setParent(nullptr);
    }
    if (m_model) {
        m_model->setVisible(false);
        // The model may go with this screen, and says it changed as it
        // closes: by then the screen's own parts are gone.
        m_model->disconnect(this);
    }
}

QWidget *WebPreviewScreen::placeholder(const QString &symbol, QLabel **title, QLabel **detail, const QString &id)
{
    auto *w = new QWidget(m_content);
    w->setObjectName(id);
    auto *l = new QVBoxLayout(w);
    l->setContentsMargins(24, 24, 24, 24);
    l->setSpacing(10);
    l->addStretch(1);
    l->addWidget(glyphLabel(symbol, 36, files::style::tertiary(this), w));
    auto *t = new QLabel(w);
    t->setTextFormat(Qt::PlainText);
    t->setAlignment(Qt::AlignCenter);
    t->setWordWrap(true);
    t->setFont(files::style::callout(this));
    setInk(t, files::style::secondary(this));
    l->addWidget(t);
    *title = t;
    if (detail) {
        auto *d = new QLabel(w);
        d->setObjectName(id + QStringLiteral(".detail"));
        d->setTextFormat(Qt::PlainText);
        d->setAlignment(Qt::AlignCenter);
        d->setFont(files::style::monospaced(files::style::caption2(this)));
        setInk(d, files::style::tertiary(this));
        l->addWidget(d);
        *detail = d;
    }
    auto *b = new QPushButton(QStringLiteral("Rescan"), w);
    b->setObjectName(id + QStringLiteral(".rescan"));
    connect(b, &QPushButton::clicked, this, [this] { m_model->rescan(); });
    l->addWidget(b, 0, Qt::AlignCenter);
    l->addStretch(1);
    return w;
}

QString WebPreviewScreen::title() const
{
    if (m_session)
        for (const QuorlWorkspace &w : m_session->workspaces())
            if (w.workspaceId == m_workspaceId)
                return w.displayName();
    return QStringLiteral("Workspace");
}

QString WebPreviewScreen::contentState() const
{
    QWidget *w = m_content->currentWidget();
    if (w == m_tabPage)
        return QStringLiteral("tab");
    if (w == m_error)
        return QStringLiteral("error");
    if (w == m_empty)
        return QStringLiteral("empty");
    return QStringLiteral("looking");
}

void WebPreviewScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_onShow = true;
    updateVisibility();
}

void WebPreviewScreen::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_onShow = false;
    updateVisibility();
}

void WebPreviewScreen::updateVisibility()
{
    const auto state = QGuiApplication::applicationState();
    const bool background = state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden;
    m_model->setVisible(m_onShow && !background);
}

void WebPreviewScreen::rebuildChips()
{
    const QList<WebPreviewTab *> &tabs = m_model->tabs();
    bool same = tabs.size() == m_chips.size();
    for (int i = 0; same && i < tabs.size(); ++i)
        same = m_chips[i]->tab() == tabs[i];
    if (!same) {
        for (ServerChip *c : std::as_const(m_chips))
            c->deleteLater();
        m_chips.clear();
        int at = 0;
        for (WebPreviewTab *t : tabs) {
            auto *chip = new ServerChip(t, m_chipRow->parentWidget());
            connect(chip, &ServerChip::selectRequested, this, [this, port = t->id()] {
                m_model->userPickedTab = true;
                m_model->setSelectedPort(port);
                m_model->rememberSelection();
            });
            m_chipRow->insertWidget(at++, chip);
            m_chips.append(chip);
        }
    }
    for (ServerChip *c : std::as_const(m_chips))
        c->setSelected(m_model->selectedPort() && c->tab() && c->tab()->id() == *m_model->selectedPort());
}

void WebPreviewScreen::showTabContent(WebPreviewTab *tab)
{
    if (tab != m_shownTab) {
        if (m_shownTab && m_shownTab->webView()) {
            m_tabLayout->removeWidget(m_shownTab->webView());
            m_shownTab->webView()->hide();
            m_shownTab->webView()->setParent(nullptr);
        }
        m_shownTab = tab;
        if (tab && tab->webView()) {
            tab->webView()->setParent(m_tabLayout->parentWidget());
            m_tabLayout->addWidget(tab->webView());
            tab->webView()->show();
        }
    }
    auto *stack = static_cast<QStackedLayout *>(m_tabPage->layout());
    if (tab && tab->loadError()) {
        m_failureText->setText(*tab->loadError());
        stack->setCurrentWidget(m_failure);
    } else {
        stack->setCurrentIndex(0);
    }
}

void WebPreviewScreen::refresh()
{
    m_title->setText(title());
    rebuildChips();
    m_scanning->setVisible(m_model->isScanning());
    m_rescan->setEnabled(!m_model->isScanning());
    WebPreviewTab *selected = m_model->selectedTab();
    m_navigation->setTab(selected);
    if (selected && !selected->isReleased()) {
        showTabContent(selected);
        m_content->setCurrentWidget(m_tabPage);
        return;
    }
    showTabContent(nullptr);
    if (m_model->error()) {
        m_errorTitle->setText(*m_model->error());
        m_content->setCurrentWidget(m_error);
    } else if (m_model->hasScanned()) {
        QStringList lines;
        if (m_model->root())
            lines.append(*m_model->root());
        if (m_model->lastScan())
        {
            // The locale's time with seconds, without the zone.
            QString format = QLocale().timeFormat(QLocale::LongFormat);
            format.remove(QLatin1Char('t'));
            lines.append(QStringLiteral("Last scan ") + QLocale().toString(m_model->lastScan()->time(), format.trimmed()));
        }
        m_emptyDetail->setText(lines.join(QLatin1Char('\n')));
        m_emptyDetail->setVisible(!lines.isEmpty());
        m_content->setCurrentWidget(m_empty);
    } else {
        m_content->setCurrentWidget(m_looking);
    }
}

} // namespace kestrow::webpreview
