#include "files/FileViewerScreen.h"

#include "files/ChangedFilesList.h"
#include "files/DirectoryTreeList.h"
#include "files/FileContentView.h"
#include "files/FileViewerModel.h"
#include "files/FileViewerStyle.h"
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlSession.h"
#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow::files {

const QString FileViewerScreen::listVisibleKey = QStringLiteral("fileViewerListVisible");

FileViewerScreen::FileViewerScreen(QuorlSession *session, std::shared_ptr<FileViewerModel> model, Options options,
                                   QWidget *parent)
    : QWidget(parent), m_session(session), m_model(std::move(model)), m_options(std::move(options))
{
    if (!m_options.defaults)
        m_options.defaults = UserDefaults::standard();
    setObjectName(QStringLiteral("quorl.fileviewer.screen"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // Top bar
    m_topBar = new QWidget(this);
    m_topBar->setMinimumHeight(34);
    auto *top = new QHBoxLayout(m_topBar);
    top->setContentsMargins(10, 4, 4, 4);
    top->setSpacing(8);
    m_modeIcon = new QLabel(m_topBar);
    top->addWidget(m_modeIcon);
    top->addSpacing(-2);
    m_title = new QLabel(m_topBar);
    m_title->setObjectName(QStringLiteral("quorl.fileviewer.title"));
    m_title->setTextFormat(Qt::PlainText);
    QFont tf = style::caption(this);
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
    col->addWidget(m_topBar);
    col->addWidget(style::divider(this));

    // Main row
    auto *main = new QWidget(this);
    auto *row = new QHBoxLayout(main);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_sidebar = new QWidget(main);
    m_sidebar->setMinimumWidth(280);
    m_sidebar->setMaximumWidth(420);
    m_sidebar->resize(320, m_sidebar->height());
    m_sidebar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto *side = new QVBoxLayout(m_sidebar);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);
    m_sidebarHeader = new QWidget(m_sidebar);
    auto *sh = new QHBoxLayout(m_sidebarHeader);
    sh->setContentsMargins(12, 5, 6, 5);
    sh->setSpacing(8);
    m_headerIcon = new QLabel(m_sidebarHeader);
    sh->addWidget(m_headerIcon);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(1);
    m_folderTitle = new QLabel(m_sidebarHeader);
    m_folderTitle->setObjectName(QStringLiteral("quorl.fileviewer.folder"));
    m_folderTitle->setTextFormat(Qt::PlainText);
    m_folderTitle->setFont(tf);
    titles->addWidget(m_folderTitle);
    m_rootPath = new QLabel(m_sidebarHeader);
    m_rootPath->setObjectName(QStringLiteral("quorl.fileviewer.root"));
    m_rootPath->setTextFormat(Qt::PlainText);
    m_rootPath->setFont(style::monospaced(style::caption2(this)));
    titles->addWidget(m_rootPath);
    // A long folder name or path is cut rather than pushing the header's
    // buttons out of a narrow list (a large scale on a small screen).
    m_folderTitle->setMinimumWidth(1);
    m_rootPath->setMinimumWidth(1);
    sh->addLayout(titles, 1);
    m_headerSpinner = style::busyIndicator(m_sidebarHeader, true);
    sh->addWidget(m_headerSpinner);
    m_modeButton = style::symbolButton(QStringLiteral("folder"), QStringLiteral("Browse the whole directory"),
                                       QStringLiteral("quorl.fileviewer.mode"), m_sidebarHeader);
    m_modeButton->setFixedSize(26, 24);
    sh->addWidget(m_modeButton);
    m_refresh = style::symbolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh"),
                                    QStringLiteral("quorl.fileviewer.refresh"), m_sidebarHeader);
    m_refresh->setFixedSize(26, 24);
    sh->addWidget(m_refresh);
    m_listToggle = style::symbolButton(QStringLiteral("sidebar.leading"), QStringLiteral("Hide the file list"),
                                       QStringLiteral("quorl.fileviewer.list"), m_sidebarHeader);
    m_listToggle->setFixedSize(28, 24);
    m_listToggle->setVisible(!m_options.isCompact);
    sh->addWidget(m_listToggle);
    side->addWidget(m_sidebarHeader);
    side->addWidget(style::divider(m_sidebar));

    auto *contentHost = new QWidget(m_sidebar);
    m_sidebarContent = new QStackedLayout(contentHost);
    QLabel *errorLabel = nullptr;
    m_errorPanel = style::emptyState(QStringLiteral("questionmark.folder"), QString(), contentHost, 36, &errorLabel);
    m_errorPanel->setObjectName(QStringLiteral("quorl.fileviewer.error"));
    m_errorText = errorLabel;
    auto *retry = new QPushButton(QStringLiteral("Refresh"), m_errorPanel);
    retry->setObjectName(QStringLiteral("quorl.fileviewer.error.refresh"));
    static_cast<QVBoxLayout *>(m_errorPanel->layout())->insertWidget(3, retry, 0, Qt::AlignCenter);
    m_sidebarContent->addWidget(m_errorPanel);
    m_locating = new QWidget(contentHost);
    auto *loc = new QVBoxLayout(m_locating);
    loc->setSpacing(10);
    loc->addStretch(1);
    loc->addWidget(style::busyIndicator(m_locating), 0, Qt::AlignCenter);
    auto *locText = new QLabel(QStringLiteral("Locating the workspace directory\u2026"), m_locating);
    locText->setAlignment(Qt::AlignCenter);
    locText->setFont(style::caption(this));
    loc->addWidget(locText);
    loc->addStretch(1);
    m_sidebarContent->addWidget(m_locating);
    m_changes = new ChangedFilesList(m_model.get(), m_options.isCompact, contentHost);
    m_sidebarContent->addWidget(m_changes);
    m_tree = new DirectoryTreeList(m_model.get(), m_options.isCompact, contentHost);
    m_sidebarContent->addWidget(m_tree);
    side->addWidget(contentHost, 1);
    row->addWidget(m_sidebar);

    m_strip = new QWidget(main);
    m_strip->setFixedWidth(40);
    auto *stripCol = new QVBoxLayout(m_strip);
    stripCol->setContentsMargins(0, 5, 0, 0);
    m_stripToggle = style::symbolButton(QStringLiteral("sidebar.leading"), QStringLiteral("Show the file list"),
                                        QStringLiteral("quorl.fileviewer.list"), m_strip);
    m_stripToggle->setFixedSize(28, 24);
    stripCol->addWidget(m_stripToggle, 0, Qt::AlignHCenter);
    stripCol->addStretch(1);
    row->addWidget(m_strip);
    row->addWidget(style::divider(main, true));

    m_content = new FileContentView(m_model.get(), false, m_options.defaults, main);
    row->addWidget(m_content, 1);
    col->addWidget(main, 1);

    connect(m_modeButton, &QToolButton::clicked, this, [this] {
        m_model->setForcedDirectoryMode(!m_model->forcedDirectoryMode());
    });
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_model->reload(); });
    connect(retry, &QPushButton::clicked, this, [this] { m_model->reload(); });
    connect(m_listToggle, &QToolButton::clicked, this, [this] { setListVisible(!listVisible()); });
    connect(m_stripToggle, &QToolButton::clicked, this, [this] { setListVisible(!listVisible()); });
    connect(m_options.defaults.get(), &UserDefaults::valueChanged, this, [this](const QString &key) {
        if (key == listVisibleKey)
            refresh();
    });
    connect(m_model.get(), &FileViewerModel::changed, this, &FileViewerScreen::refresh);
    if (m_session)
        connect(m_session, &QuorlSession::changed, this, [this](QuorlSession::Field field) {
            if (field == QuorlSession::Field::workspaces)
                refreshTitle();
        });
    connect(&TerminalAppearance::shared(), &TerminalAppearance::modeChanged, this, &FileViewerScreen::recolor);
    recolor();
    refresh();
}

FileViewerScreen::~FileViewerScreen() = default;

void FileViewerScreen::recolor()
{
    style::fill(this, surfaceColor(0).resolve());
    style::fill(m_topBar, palette().color(QPalette::Window));
    style::fill(m_sidebarHeader, surfaceColor(3).resolve());
    style::fill(m_strip, surfaceColor(3).resolve());
}

bool FileViewerScreen::listVisible() const
{
    return m_options.defaults->boolValue(listVisibleKey).value_or(true);
}

void FileViewerScreen::setListVisible(bool visible)
{
    m_options.defaults->setValue(listVisibleKey, visible);
    refresh();
}

QString FileViewerScreen::title() const
{
    return m_title->text();
}

QString FileViewerScreen::folderTitle() const
{
    return m_folderTitle->text();
}

void FileViewerScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first showing lists; later showings keep what the model holds,
    // unless the last listing failed.
    if (!m_model->loaded() && !m_model->hasListTask())
        m_model->reload();
}

void FileViewerScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    // Symbols are drawn in the text colour of the palette they were made under.
    for (QToolButton *b : findChildren<QToolButton *>()) {
        const QString name = b->property("symbol").toString();
        if (!name.isEmpty())
            style::setButtonSymbol(b, name, style::secondary(b));
    }
    refresh();
    if (m_content)
        m_content->update();
}

void FileViewerScreen::refreshTitle()
{
    QString title = m_model->workspaceId();
    if (m_session) {
        for (const QuorlWorkspace &w : m_session->workspaces()) {
            if (w.workspaceId == m_model->workspaceId()) {
                title = w.displayName();
                break;
            }
        }
    }
    m_title->setText(title);
}

void FileViewerScreen::refresh()
{
    refreshTitle();
    const bool changes = m_model->showsChanges();
    const QString modeSymbol = changes ? QStringLiteral("arrow.triangle.branch") : QStringLiteral("folder");
    const QColor sec = style::secondary(this);
    m_modeIcon->setPixmap(style::symbol(modeSymbol == QLatin1String("folder") ? QStringLiteral("folder") : modeSymbol, sec)
                              .pixmap(14, 14));
    m_headerIcon->setPixmap(m_modeIcon->pixmap());
    const bool visible = listVisible();
    m_sidebar->setVisible(visible);
    m_strip->setVisible(!visible);
    style::setButtonSymbol(m_listToggle, QStringLiteral("sidebar.leading"), visible ? style::accent(this) : sec);
    style::setButtonSymbol(m_stripToggle, QStringLiteral("sidebar.leading"), visible ? style::accent(this) : sec);
    m_listToggle->setToolTip(visible ? QStringLiteral("Hide the file list") : QStringLiteral("Show the file list"));
    m_stripToggle->setToolTip(m_listToggle->toolTip());
    m_listToggle->setAccessibleName(m_listToggle->toolTip());
    m_stripToggle->setAccessibleName(m_listToggle->toolTip());
    refreshSidebar();
}

void FileViewerScreen::refreshSidebar()
{
    const auto &mode = m_model->mode();
    const bool hasRoot = mode && mode->kind != FileViewerMode::Case::unavailable;
    if (hasRoot) {
        const QString root = mode->root;
        QString last = root.section(QLatin1Char('/'), -1);
        m_folderTitle->setText(last.isEmpty() ? root : last);
        m_rootPath->setText(root);
        m_rootPath->setToolTip(root);
    } else {
        m_folderTitle->setText(QStringLiteral("Files"));
    }
    m_rootPath->setVisible(hasRoot);
    m_headerSpinner->setVisible(m_model->isLoading());
    const bool git = mode && mode->kind == FileViewerMode::Case::git;
    m_modeButton->setVisible(git);
    const bool changes = m_model->showsChanges();
    style::setButtonSymbol(m_modeButton, changes ? QStringLiteral("folder") : QStringLiteral("arrow.triangle.branch"),
                           style::secondary(this));
    m_modeButton->setToolTip(changes ? QStringLiteral("Browse the whole directory") : QStringLiteral("Show changed files"));
    m_modeButton->setAccessibleName(m_modeButton->toolTip());
    m_refresh->setEnabled(!m_model->isLoading());
    if (m_model->error() && !m_model->isLoading()) {
        m_errorText->setText(*m_model->error());
        m_sidebarContent->setCurrentWidget(m_errorPanel);
    } else if (mode) {
        m_sidebarContent->setCurrentWidget(changes ? static_cast<QWidget *>(m_changes) : m_tree);
    } else {
        m_sidebarContent->setCurrentWidget(m_locating);
    }
}

} // namespace kestrow::files
