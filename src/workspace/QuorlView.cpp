#include "workspace/QuorlView.h"

#include "remotedesktop/client/RemoteDesktopScreen.h"

#include "files/FileViewerScreen.h"
#include "webpreview/WebPreviewModel.h"
#include "webpreview/WebPreviewScreen.h"
#include "files/SessionFiles.h"

#include "platform/UserDefaults.h"
#include "quorl/session/QuorlMismatchGuidance.h"
#include "quorl/session/QuorlSession.h"
#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"
#include "terminal/SessionVisibility.h"
#include "workspace/ComposerDelivery.h"
#include "workspace/PromptPresence.h"
#include "workspace/QuorlPaneContainer.h"
#include "workspace/QuorlPaneTerminal.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "workspace/QuorlProtocolMismatchView.h"
#include "workspace/QuorlSidebar.h"
#include "workspace/QuorlSidebarRail.h"
#include "workspace/MinimizeSessionButton.h"
#include "workspace/QuorlTabBar.h"
#include "workspace/WorkspaceScreenButtons.h"
#include "workspace/TerminalSnapshot.h"
#include "workspace/OverviewTransition.h"
#include "workspace/WorkspaceOverviewView.h"
#include "platform/MotionPreference.h"
#include "workspace/ScreenText.h"
#include "workspace/ShortcutBadge.h"
#include "workspace/ShortcutWiring.h"
#include "terminal/CommandHintMonitor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QThreadPool>
#include <QVariantAnimation>
#include <algorithm>

namespace kestrow::workspace {

const QString QuorlView::sidebarVisibleKey = QStringLiteral("quorlSidebarVisible");

namespace {

constexpr int SidebarMinimumWidth = 220;
constexpr int SidebarIdealWidth = 250;
constexpr int SidebarMaximumWidth = 360;
constexpr int RailWidth = 76;

// A centred column of a phase screen, spacing 14, filling the space.
QVBoxLayout *centredStack(QWidget *page, int padding)
{
    auto *stack = new QVBoxLayout(page);
    stack->setContentsMargins(padding, padding, padding, padding);
    stack->setSpacing(14);
    stack->addStretch(1);
    return stack;
}

QLabel *centred(QLabel *label)
{
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QPushButton *prominentButton(QWidget *parent, const QString &text, const QString &objectName)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setDefault(true);
    b->setAutoDefault(true);
    return b;
}

} // namespace

QuorlView::QuorlView(QuorlSession *session, QWidget *parent) : QuorlView(session, Options{}, parent) {}

QuorlView::QuorlView(QuorlSession *session, Options options, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_defaults(options.defaults ? std::move(options.defaults) : UserDefaults::standard())
    , m_terminals(std::move(options.makeTerminal))
    , m_reduceMotion(options.reduceMotion ? std::move(options.reduceMotion)
                                          : std::function<bool()>([] { return MotionPreference::shared().reduceMotion(); }))
{
    setObjectName(QStringLiteral("quorl.screen"));
    windowBackground(this);

    // Prompts inside the screen report to the session, so that commands and
    // hints stand down while one is open; the overview is one of them.
    setQuorlPromptTracker(this, sessionPromptTracker(session));
    m_overviewPresence = new PromptPresenceModifier(this, false);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_phases = new QStackedWidget(this);
    m_phases->setObjectName(QStringLiteral("quorl.phases"));
    outer->addWidget(m_phases);
    m_loading = buildLoading();
    m_notRunning = buildNotRunning();
    m_error = buildError();
    m_ready = buildSplitView();
    for (QWidget *page : {m_loading, m_notRunning, m_error, m_ready})
        m_phases->addWidget(page);

    // The screen's commands for the window's menus and its command-key hints;
    // they stand down while the screen is not on display.
    {
        auto *hintMonitor = new CommandHintMonitor(this);
        auto *wiring = new ShortcutWiring(this, session, hintMonitor, [this] { toggleSidebar(); });
        QPointer<QuorlView> self(this);
        wiring->setShowAllWorkspaces([self] { return self ? self->showAllWorkspacesAction() : std::function<void()>(); });
        // The sidebar, rail and tab bar show their digit badges with the hints.
        connect(wiring->commandHints(), &CommandHints::visibleChanged, this, &QuorlView::setCommandHintsVisible);
        wiring->setVisible(sessionIsVisible());
        connect(this, &QuorlView::sessionIsVisibleChanged, wiring, &ShortcutWiring::setVisible);
    }

    m_treeVisibility = new SessionVisibilityWatcher(this);
    connect(m_treeVisibility, &SessionVisibilityWatcher::changed, this, [this] { applyVisibility(); });
    connect(m_defaults.get(), &UserDefaults::valueChanged, this, [this](const QString &key) {
        if (key == sidebarVisibleKey)
            showSidebar();
    });
    if (session)
        connect(session, &QuorlSession::changed, this,
                [this](QuorlSession::Field field) { sessionChanged(int(field)); });

    showPhase();
    showSidebar();
    showDetail();
    m_lastLive = isLive();
    applyVisibility();
}

QuorlView::~QuorlView()
{
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    // The pane views hand their terminal views back to the store's
    // terminals, so they go before the store.
    delete m_overview;
    m_overview = nullptr;
    delete m_phases;
    m_phases = nullptr;
    m_paneContainer = nullptr;
    m_detail = nullptr;
}

// --- phase screens -------------------------------------------------------------------

QWidget *QuorlView::buildLoading()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("quorl.loading"));
    QVBoxLayout *stack = centredStack(page, 0);
    auto *spinner = new QProgressBar(page);
    spinner->setObjectName(QStringLiteral("quorl.loading.progress"));
    spinner->setRange(0, 0); // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    stack->addWidget(spinner, 0, Qt::AlignHCenter);
    m_loadingText = centred(plainLabel(page, QString(), TextStyle::body, Ink::secondary));
    m_loadingText->setObjectName(QStringLiteral("quorl.loading.text"));
    stack->addWidget(m_loadingText);
    stack->addStretch(1);
    return page;
}

QWidget *QuorlView::buildNotRunning()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("quorl.notRunning"));
    QVBoxLayout *stack = centredStack(page, 16);
    QLabel *symbol = symbolLabel(page, QStringLiteral("moon.zzz"), 44);
    applyInk(symbol, Ink::secondary);
    stack->addWidget(symbol);
    m_notRunningHeadline = centred(plainLabel(page, QString(), TextStyle::headline));
    m_notRunningHeadline->setObjectName(QStringLiteral("quorl.notRunning.headline"));
    stack->addWidget(m_notRunningHeadline);
    QLabel *detail =
        centred(plainLabel(page, tr("Couldn't start a quorl server over this connection."), TextStyle::body,
                           Ink::secondary));
    detail->setObjectName(QStringLiteral("quorl.notRunning.detail"));
    stack->addWidget(detail);
    QPushButton *retryButton = prominentButton(page, tr("Retry"), QStringLiteral("quorl.notRunning.retry"));
    connect(retryButton, &QPushButton::clicked, this, &QuorlView::retry);
    stack->addWidget(retryButton, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    return page;
}

QWidget *QuorlView::buildError()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("quorl.error"));
    QVBoxLayout *stack = centredStack(page, 16);
    stack->addWidget(symbolLabel(page, QStringLiteral("exclamationmark.triangle"), 44, QColor(255, 59, 48)));
    QLabel *headline = centred(plainLabel(page, tr("quorl error"), TextStyle::headline));
    headline->setObjectName(QStringLiteral("quorl.error.headline"));
    stack->addWidget(headline);
    m_errorMessage = centred(plainLabel(page, QString(), TextStyle::body, Ink::secondary));
    m_errorMessage->setObjectName(QStringLiteral("quorl.error.message"));
    m_errorMessage->setContentsMargins(16, 0, 16, 0);
    stack->addWidget(m_errorMessage);
    QPushButton *retryButton = prominentButton(page, tr("Retry"), QStringLiteral("quorl.error.retry"));
    connect(retryButton, &QPushButton::clicked, this, &QuorlView::retry);
    stack->addWidget(retryButton, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    return page;
}

QuorlSession *QuorlView::session() const
{
    return m_session;
}

void QuorlView::retry()
{
    // The session ignores a start while its attach still runs.
    if (m_session)
        m_session->start();
}

void QuorlView::showPhase()
{
    if (!m_session)
        return;
    using Kind = QuorlSession::Phase::Kind;
    const QuorlSession::Phase &phase = m_session->phase();
    if (phase.kind != Kind::protocolMismatch && m_mismatch) {
        m_mismatch->deleteLater();
        m_mismatch = nullptr;
    }
    switch (phase.kind) {
    case Kind::loading:
        // One argument: the label names the connection.
        m_loadingText->setText(tr("Connecting to quorl on %1…").arg(m_session->connectionLabel()));
        m_phases->setCurrentWidget(m_loading);
        break;
    case Kind::notRunning:
        if (const auto &name = m_session->client().sessionName(); name && !name->isEmpty())
            m_notRunningHeadline->setText(tr("quorl session “%1” isn't running on this host").arg(*name));
        else
            m_notRunningHeadline->setText(tr("quorl is installed but no server is running"));
        m_phases->setCurrentWidget(m_notRunning);
        break;
    case Kind::error:
        m_errorMessage->setText(phase.errorText);
        m_phases->setCurrentWidget(m_error);
        break;
    case Kind::protocolMismatch: {
        // Fresh guidance for each mismatch the session reports.
        if (m_mismatch)
            m_mismatch->deleteLater();
        m_mismatch = new QuorlProtocolMismatchView(QuorlMismatchGuidance::make(phase.mismatch.value_or(
                                                       QuorlProtocolMismatch{})),
                                                   [this] { retry(); }, m_phases);
        m_phases->addWidget(m_mismatch);
        m_phases->setCurrentWidget(m_mismatch);
        break;
    }
    case Kind::ready:
        m_phases->setCurrentWidget(m_ready);
        break;
    }
}

QWidget *QuorlView::currentPhaseScreen() const
{
    return m_phases ? m_phases->currentWidget() : nullptr;
}

// --- split view ----------------------------------------------------------------------

QWidget *QuorlView::buildSplitView()
{
    m_split = new QSplitter(Qt::Horizontal);
    m_split->setObjectName(QStringLiteral("quorl.split"));
    m_split->setChildrenCollapsible(false);
    m_split->setHandleWidth(1);

    m_sidebarColumn = new QWidget(m_split);
    m_sidebarColumn->setObjectName(QStringLiteral("quorl.sidebarColumn"));
    windowBackground(m_sidebarColumn);
    m_sidebarStack = new QVBoxLayout(m_sidebarColumn);
    m_sidebarStack->setContentsMargins(0, 0, 0, 0);
    m_sidebarStack->setSpacing(0);
    auto *bottomBar = new QWidget(m_sidebarColumn);
    auto *bottom = new QHBoxLayout(bottomBar);
    bottom->setContentsMargins(8, 6, 8, 6);
    bottom->addStretch(1);
    m_sidebarToggle = new QToolButton(bottomBar);
    m_sidebarToggle->setObjectName(QStringLiteral("quorl.sidebar.toggle"));
    m_sidebarToggle->setProperty("symbol", QStringLiteral("sidebar.leading"));
    m_sidebarToggle->setText(symbolGlyph(QStringLiteral("sidebar.leading")));
    m_sidebarToggle->setAutoRaise(true);
    m_sidebarToggle->setFixedSize(28, 24);
    m_sidebarToggle->setFocusPolicy(Qt::TabFocus);
    applyInk(m_sidebarToggle, Ink::secondary);
    connect(m_sidebarToggle, &QToolButton::clicked, this, &QuorlView::toggleSidebar);
    bottom->addWidget(m_sidebarToggle);
    m_sidebarStack->addWidget(bottomBar);

    auto *detailColumn = new QWidget(m_split);
    detailColumn->setObjectName(QStringLiteral("quorl.detailColumn"));
    auto *detailStack = new QVBoxLayout(detailColumn);
    detailStack->setContentsMargins(0, 0, 0, 0);
    detailStack->setSpacing(0);
    m_detail = new QStackedWidget(detailColumn);
    detailStack->addWidget(m_detail);
    m_terminalLayout = buildTerminalLayout();
    m_unavailable = buildUnavailable(QStringLiteral("quorl.desktop.unavailable"), tr("The SSH connection is not available."));
    m_detail->addWidget(m_terminalLayout);
    m_detail->addWidget(m_unavailable);

    m_split->addWidget(m_sidebarColumn);
    m_split->addWidget(detailColumn);
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    // The column never hides: collapsing it with the handle switches between
    // the full sidebar and the rail.
    m_split->setCollapsible(0, true);
    m_split->setCollapsible(1, false);
    connect(m_split, &QSplitter::splitterMoved, this, [this] {
        if (m_split->sizes().value(0) == 0)
            toggleSidebar();
    });
    return m_split;
}

QWidget *QuorlView::buildTerminalLayout()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("quorl.terminalLayout"));
    auto *stack = new QVBoxLayout(page);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_tabBar = new QuorlTabBar(m_session, false, page);
    stack->addWidget(m_tabBar);
    m_paneContainer = new QuorlPaneContainer(m_session, &m_terminals, page);
    m_paneContainer->installEventFilter(this);
    // The composer wraps the pane area and takes its place in this stack.
    stack->addWidget(makeWorkspaceComposer(m_session, &m_terminals, m_paneContainer, page), 1);
    return page;
}

QWidget *QuorlView::buildUnavailable(const QString &name, const QString &message)
{
    auto *page = new QWidget;
    page->setObjectName(name);
    auto *stack = new QVBoxLayout(page);
    stack->setSpacing(10);
    stack->addStretch(1);
    QLabel *text = centred(plainLabel(page, message, TextStyle::body, Ink::secondary));
    text->setObjectName(name + QStringLiteral(".text"));
    stack->addWidget(text);
    auto *back = new QPushButton(tr("Back to the Terminal"), page);
    back->setObjectName(name + QStringLiteral(".back"));
    connect(back, &QPushButton::clicked, this, [this] {
        if (m_session)
            m_session->setScreen(WorkspaceScreen::terminal);
    });
    stack->addWidget(back, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    return page;
}

bool QuorlView::sidebarVisible() const
{
    return m_defaults->boolValue(sidebarVisibleKey).value_or(true);
}

void QuorlView::setSidebarVisible(bool visible)
{
    m_defaults->setValue(sidebarVisibleKey, visible);
    showSidebar();
}

void QuorlView::toggleSidebar()
{
    // The screen that toggles animates; other screens follow the stored value at once.
    m_animateSidebar = true;
    setSidebarVisible(!sidebarVisible());
    m_animateSidebar = false;
}

void QuorlView::showSidebar()
{
    const bool full = sidebarVisible();
    if (m_sidebarContent && full == m_sidebarShowsFull)
        return;
    const int from = m_sidebarContent ? m_sidebarColumn->width() : -1;
    delete m_sidebarContent;
    if (full) {
        auto *sidebar = new QuorlSidebar(m_session, m_defaults, m_sidebarColumn);
        sidebar->setReduceMotion(m_reduceMotion);
        m_sidebarContent = sidebar;
    } else {
        m_sidebarContent = new QuorlSidebarRail(m_session, m_sidebarColumn);
    }
    m_sidebarStack->insertWidget(0, m_sidebarContent, 1);
    setCommandHintsVisible(m_hintsVisible);
    m_sidebarShowsFull = full;
    m_sidebarToggle->setToolTip(full ? tr("Collapse spaces & agents to icons") : tr("Show spaces & agents"));
    m_sidebarToggle->setAccessibleName(full ? tr("Collapse Sidebar") : tr("Expand Sidebar"));

    const int to = full ? SidebarIdealWidth : RailWidth;
    auto place = [this](int width) {
        const int total = std::max(m_split->width() - m_split->handleWidth(), width);
        m_split->setSizes({width, total - width});
    };
    auto settle = [this, full, to, place] {
        if (full) {
            m_sidebarColumn->setMinimumWidth(SidebarMinimumWidth);
            m_sidebarColumn->setMaximumWidth(SidebarMaximumWidth);
        } else {
            m_sidebarColumn->setFixedWidth(RailWidth);
        }
        place(to);
    };
    if (m_sidebarAnimation)
        m_sidebarAnimation->stop(); // deletes itself; a stopped animation does not settle
    if (!m_animateSidebar || from < 0 || from == to || !m_split->isVisible()) {
        settle();
        return;
    }
    // The column's width eases from where it is to its new width in 0.2 s.
    m_sidebarColumn->setMinimumWidth(0);
    m_sidebarColumn->setMaximumWidth(QWIDGETSIZE_MAX);
    auto *animation = new QVariantAnimation(this);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation, &QVariantAnimation::valueChanged, this, [place](const QVariant &v) { place(v.toInt()); });
    connect(animation, &QVariantAnimation::finished, this, settle);
    m_sidebarAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void QuorlView::setCommandHintsVisible(bool visible)
{
    m_hintsVisible = visible;
    if (auto *sidebar = qobject_cast<QuorlSidebar *>(m_sidebarContent))
        sidebar->setHintsVisible(visible);
    else if (auto *rail = qobject_cast<QuorlSidebarRail *>(m_sidebarContent))
        rail->setHintsVisible(visible);
    if (m_tabBar)
        m_tabBar->setHintsVisible(visible);
}

// --- detail column -------------------------------------------------------------------

void QuorlView::showDetail()
{
    if (!m_session || !m_detail)
        return;
    const std::optional<QString> workspace = m_session->selectedWorkspaceId();
    // Any screen falls back to the terminal while no workspace is selected.
    const WorkspaceScreen screen = workspace ? m_session->currentScreen() : WorkspaceScreen::terminal;

    // A screen not on show goes; the session keeps the models.
    if (screen != WorkspaceScreen::files)
        retireScreen(m_files);
    if (screen != WorkspaceScreen::web)
        retireScreen(m_web);
    RemoteDesktopModel *desktopModel = screen == WorkspaceScreen::desktop ? m_session->remoteDesktop() : nullptr;
    if (m_desktopScreen && (!desktopModel || m_desktopScreen->model() != desktopModel)) {
        QPointer<QWidget> desktopScreen = m_desktopScreen.data();
        m_desktopScreen.clear();
        retireScreen(desktopScreen);
    }

    switch (screen) {
    case WorkspaceScreen::files:
        showFiles(*workspace);
        break;
    case WorkspaceScreen::web:
        showWeb(*workspace);
        break;
    case WorkspaceScreen::desktop:
        showDesktop(desktopModel);
        break;
    case WorkspaceScreen::terminal:
        m_detail->setCurrentWidget(m_terminalLayout);
        break;
    }
}

// The file viewer of `workspace`, made when first shown.
void QuorlView::showFiles(const QString &workspace)
{
    if (m_files && m_filesWorkspaceId != workspace)
        retireScreen(m_files);
    if (!m_files) {
        const auto viewer =
            std::dynamic_pointer_cast<files::SessionFileViewer>(m_session->fileViewerModel(workspace));
        if (viewer && viewer->model()) {
            files::FileViewerScreen::Options options;
            options.screenButtons = new WorkspaceScreenButtons(m_session);
            options.minimizeButton = new MinimizeSessionButton;
            m_files = new files::FileViewerScreen(m_session, viewer->model(), std::move(options), m_detail);
        } else {
            // A session without a file service (none reaches its host's files).
            m_files = buildUnavailable(QStringLiteral("quorl.files.unavailable"),
                                       tr("The files of this space can’t be shown."));
        }
        m_filesWorkspaceId = workspace;
        m_detail->addWidget(m_files);
    }
    m_detail->setCurrentWidget(m_files);
}

// The web preview of `workspace`, made when first shown.
void QuorlView::showWeb(const QString &workspace)
{
    // Identified by the workspace: another workspace gets a fresh screen.
    if (m_web && m_webWorkspaceId != workspace)
        retireScreen(m_web);
    if (!m_web) {
        auto model = m_session->webPreviewModel(workspace);
        if (auto preview = std::dynamic_pointer_cast<webpreview::WebPreviewModel>(model)) {
            webpreview::WebPreviewScreen::Options options;
            options.screenButtons = new WorkspaceScreenButtons(m_session);
            options.minimizeButton = new MinimizeSessionButton;
            m_web = new webpreview::WebPreviewScreen(m_session, preview, options, m_detail);
        } else {
            // A session without the web preview's parts (none reaches its host's servers).
            m_web = buildUnavailable(QStringLiteral("quorl.web.unavailable"),
                                     tr("The web preview of this space can’t be shown."));
        }
        m_webWorkspaceId = workspace;
        m_detail->addWidget(m_web);
    }
    m_detail->setCurrentWidget(m_web);
}

// The host's screen, when the session has a client for it.
void QuorlView::showDesktop(RemoteDesktopModel *desktopModel)
{
    if (!desktopModel) {
        m_detail->setCurrentWidget(m_unavailable);
        return;
    }
    if (auto *client = dynamic_cast<RemoteDesktopClientModel *>(desktopModel)) {
        if (!m_desktopScreen) {
            auto backToTerminal = [session = m_session] {
                if (session)
                    session->setScreen(WorkspaceScreen::terminal);
            };
            m_desktopScreen = new RemoteDesktopScreen(client, backToTerminal,
                                                      new WorkspaceScreenButtons(m_session), m_detail);
            m_detail->addWidget(m_desktopScreen);
        }
        m_detail->setCurrentWidget(m_desktopScreen);
        return;
    }
    // A model without a client behind it has no screen to show.
    m_detail->setCurrentWidget(m_unavailable);
}

void QuorlView::retireScreen(QPointer<QWidget> &screen)
{
    QWidget *gone = screen.data();
    screen.clear();
    if (!gone)
        return;
    // Deleted later, not now: the screen's own button may be replacing it.
    if (m_detail)
        m_detail->removeWidget(gone);
    gone->hide();
    gone->deleteLater();
}

QWidget *QuorlView::currentDetail() const
{
    return m_detail ? m_detail->currentWidget() : nullptr;
}

void QuorlView::sessionChanged(int field)
{
    using F = QuorlSession::Field;
    switch (QuorlSession::Field(field)) {
    case F::phase:
        showPhase();
        applyVisibility();
        break;
    case F::workspaceScreens:
    case F::selectedWorkspaceId:
        showDetail();
        break;
    default:
        break;
    }
}

// --- visibility, overview ---------------------------------------------------------------

bool QuorlView::sessionIsVisible() const
{
    return m_givenVisible && (!m_treeVisibility || m_treeVisibility->value());
}

void QuorlView::setSessionIsVisible(bool visible)
{
    m_givenVisible = visible;
    applyVisibility();
}

bool QuorlView::isLive() const
{
    return m_session && m_session->phase().kind == QuorlSession::Phase::Kind::ready && sessionIsVisible();
}

void QuorlView::applyVisibility()
{
    // Below the overlay everything treats the session as hidden while the
    // overview covers it.
    const bool visible = sessionIsVisible();
    if (visible != m_lastVisible) {
        m_lastVisible = visible;
        Q_EMIT sessionIsVisibleChanged(visible);
    }
    const bool narrowed = visible && !overviewOpen();
    if (m_phases)
        kestrow::setSessionIsVisible(m_phases, narrowed);
    if (m_paneContainer)
        m_paneContainer->setSessionIsVisible(narrowed);
    const bool live = isLive();
    if (live != m_lastLive) {
        m_lastLive = live;
        if (!live && m_overview)
            closeOverview(false);
    }
}

void QuorlView::openOverview()
{
    if (m_overview || !isLive())
        return;
    // Its tile shows the present state.
    if (const std::optional<QString> selected = m_session->selectedWorkspaceId())
        captureWorkspacePicture(*selected);
    if (QWidget *focus = window()->focusWidget())
        focus->clearFocus();
    const double aspect = m_paneAreaSize.height() > 0 ? m_paneAreaSize.width() / m_paneAreaSize.height() : 1.6;
    QPointer<QuorlView> self(this);
    auto *model = new WorkspaceOverviewModel(m_session, aspect);
    m_overview = new WorkspaceOverviewView(
        m_session, model, [self] { if (self) self->closeOverview(); },
        [self](const QString &workspaceId) {
            if (!self)
                return;
            if (self->m_session && self->m_session->selectedWorkspaceId() != std::optional<QString>(workspaceId))
                (void)self->m_session->selectWorkspace(workspaceId);
            self->closeOverview();
        },
        this);
    model->setParent(m_overview);
    m_overview->setGeometry(rect());
    // It fades in while settling from a slight zoom; the effect goes once it
    // has arrived.
    auto *transition = new OverviewTransition(OverviewMotion::of(m_reduceMotion && m_reduceMotion()), m_overview);
    m_overview->setGraphicsEffect(transition);
    // Queued: the effect goes with its own animation, which is still busy
    // telling that it finished.
    connect(
        transition, &OverviewTransition::finished, m_overview,
        [overview = QPointer<QWidget>(m_overview)] {
            if (overview && overview->graphicsEffect())
                if (auto *t = qobject_cast<OverviewTransition *>(overview->graphicsEffect()); t && t->progress() >= 1)
                    overview->setGraphicsEffect(nullptr);
        },
        Qt::QueuedConnection);
    transition->run(true);
    m_overview->show();
    m_overview->raise();
    m_overview->setFocus();
    m_overviewPresence->setOpen(true);
    applyVisibility();
}

void QuorlView::closeOverview(bool animated)
{
    if (!m_overview)
        return;
    if (QWidget *focus = window()->focusWidget(); focus && m_overview->isAncestorOf(focus))
        focus->clearFocus();
    QWidget *overview = std::exchange(m_overview, nullptr);
    if (m_closingOverview)
        m_closingOverview->deleteLater();
    // Deleted later, not now: the overview's own button may be closing it.
    if (!animated) {
        overview->hide();
        overview->deleteLater();
    } else {
        // It stays on top, deaf to the user, while it fades out.
        m_closingOverview = overview;
        overview->setAttribute(Qt::WA_TransparentForMouseEvents);
        overview->setFocusPolicy(Qt::NoFocus);
        auto *transition = qobject_cast<OverviewTransition *>(overview->graphicsEffect());
        if (!transition) {
            transition = new OverviewTransition(OverviewMotion::of(m_reduceMotion && m_reduceMotion()), overview);
            // Starting from where a finished opening left it.
            transition->setProgress(1.0);
            overview->setGraphicsEffect(transition);
        }
        connect(transition, &OverviewTransition::finished, overview, [overview] {
            overview->hide();
            overview->deleteLater();
        });
        transition->run(false);
    }
    m_overviewPresence->setOpen(false);
    applyVisibility();
}

std::function<void()> QuorlView::showAllWorkspacesAction()
{
    if (!isLive())
        return {};
    // Stands down while another prompt is open; the overview is one itself.
    if (m_session && m_session->openPrompts().size() > (overviewOpen() ? 1 : 0))
        return {};
    QPointer<QuorlView> self(this);
    return [self] {
        if (!self)
            return;
        if (self->overviewOpen())
            self->closeOverview();
        else
            self->openOverview();
    };
}

void QuorlView::captureWorkspacePicture(const QString &workspaceId)
{
    if (!m_session || m_session->selectedWorkspaceId() != std::optional<QString>(workspaceId)
        || m_session->currentScreen() != WorkspaceScreen::terminal || !m_session->layout()
        || m_paneAreaSize.width() <= 0 || m_paneAreaSize.height() <= 0)
        return;
    const TerminalPalette palette = TerminalAppearance::shared().palette();
    QList<PaneCapture> captures;
    for (const WorkspacePicture::Frame &frame : WorkspacePicture::paneFrames(*m_session->layout(), m_paneAreaSize, 1)) {
        QuorlPaneTerminal *terminal = m_terminals.existingTerminal(frame.paneId);
        if (!terminal || !terminal->view())
            continue;
        const QRectF unit(frame.frame.x() / m_paneAreaSize.width(), frame.frame.y() / m_paneAreaSize.height(),
                          frame.frame.width() / m_paneAreaSize.width(), frame.frame.height() / m_paneAreaSize.height());
        captures.append(capturePane(*terminal->view()->core(), unit, palette));
    }
    if (captures.isEmpty())
        return;
    // Only the copies travel; the worker touches no terminal. The result is
    // stored on the main thread, and dropped when the session has gone.
    TerminalSnapshot::prepareFonts();
    const double aspect = m_paneAreaSize.width() / m_paneAreaSize.height();
    QPointer<QuorlSession> session(m_session);
    QThreadPool::globalInstance()->start([session, captures = std::move(captures), palette, aspect, workspaceId] {
        WorkspacePicture picture = renderPicture(captures, palette, aspect);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [session, workspaceId, picture = std::move(picture)]() mutable {
                if (session)
                    session->setWorkspacePicture(workspaceId, std::move(picture));
            },
            Qt::QueuedConnection);
    });
}

// --- events --------------------------------------------------------------------------

// Tab follows the screen's reading order: the sidebar from top to bottom,
// the tab bar from left to right, the panes, then what lies below them (the
// composer's Prompt and its buttons). The window's focus chain is in the
// order the widgets were built, and rows, chips and panes are rebuilt at any
// time, so the chain is put in order just before each step.
bool QuorlView::focusNextPrevChild(bool next)
{
    QWidget *focus = QApplication::focusWidget();
    // The overview covers the whole screen: Tab goes round its own controls,
    // never to those hidden under it.
    if (m_overview && m_overview->isVisible() && focus && (focus == m_overview || m_overview->isAncestorOf(focus))) {
        QList<QWidget *> stops{m_overview};
        for (QWidget *w = m_overview->nextInFocusChain(); w && w != m_overview; w = w->nextInFocusChain())
            if (m_overview->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && w->isVisible()
                && w->isEnabled())
                stops << w;
        const qsizetype at = stops.indexOf(focus);
        if (at >= 0) {
            const qsizetype to = (at + (next ? 1 : stops.size() - 1)) % stops.size();
            stops.at(to)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    if (focus && isAncestorOf(focus) && m_sidebarColumn && m_tabBar && m_paneContainer) {
        QList<QWidget *> stops;
        for (QWidget *w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain())
            if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && w->isVisible()
                && w->isEnabled())
                stops << w;
        auto region = [this](QWidget *w) {
            if (m_sidebarColumn->isAncestorOf(w))
                return 0;
            if (m_tabBar->isAncestorOf(w))
                return 1;
            if (m_paneContainer->isAncestorOf(w))
                return 2;
            return 3;
        };
        auto place = [this](QWidget *w) { return w->mapTo(this, QPoint()); };
        std::stable_sort(stops.begin(), stops.end(), [&](QWidget *a, QWidget *b) {
            const int ra = region(a);
            const int rb = region(b);
            if (ra != rb)
                return ra < rb;
            const QPoint pa = place(a);
            const QPoint pb = place(b);
            if (ra == 0) // one column: top to bottom
                return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
            if (ra == 1) // one row: left to right
                return pa.x() < pb.x();
            return false; // the panes and the composer keep their own order
        });
        for (int i = 1; i < stops.size(); ++i)
            QWidget::setTabOrder(stops.at(i - 1), stops.at(i));
    }
    return QWidget::focusNextPrevChild(next);
}

bool QuorlView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_paneContainer && event->type() == QEvent::Resize) {
        const QSize size = static_cast<QResizeEvent *>(event)->size();
        // A collapsed or hidden area keeps the last real size.
        if (size.width() > 0 && size.height() > 0 && QSizeF(size) != m_paneAreaSize) {
            m_paneAreaSize = QSizeF(size);
            Q_EMIT paneAreaSizeChanged(m_paneAreaSize);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QuorlView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_session)
        return;
    m_session->setUIIsCompactPreferred(false);
    // Stays on the session after the screen goes, until a new screen for the
    // same session replaces it; harmless then.
    QPointer<QuorlView> self(this);
    m_session->setWillLeaveWorkspace([self](const QString &workspaceId) {
        if (!self)
            return;
        self->captureWorkspacePicture(workspaceId);
        Q_EMIT self->leavingWorkspace(workspaceId);
    });
}

void QuorlView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_overview)
        m_overview->setGeometry(rect());
    if (m_closingOverview)
        m_closingOverview->setGeometry(rect());
}

} // namespace kestrow::workspace
