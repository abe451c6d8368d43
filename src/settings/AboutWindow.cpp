#include "settings/AboutWindow.h"

#include "connections/BundleInfo.h"
#include "platform/IconPicture.h"
#include "platform/PaletteRule.h"
#include "settings/AppIcon.h"
#include "settings/SettingsWidgets.h"
#include "update/ReleaseTrack.h"
#include "update/UpdateChecker.h"
#include "update/UpdateTrackMenu.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kestrow {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFont scaled(QFont f, qreal scale, bool bold = false)
{
    f.setPointSizeF(f.pointSizeF() * scale);
    if (bold)
        f.setWeight(QFont::DemiBold);
    return f;
}

} // namespace

AboutWindow::AboutWindow(UpdateChecker *checker, QString resourceRoot, QWidget *parent)
    : QWidget(parent, Qt::Window), m_checker(checker), m_resourceRoot(std::move(resourceRoot))
{
    installWindowAccessibility();
    setObjectName(QStringLiteral("about.window"));
    setWindowTitle(tr("About Kestrow"));
    setAccessibleName(tr("About Kestrow"));
    resize(480, 640);
    m_credits = Credits::load(m_resourceRoot);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);
    m_listPage = makeList();
    m_stack->addWidget(m_listPage);

    if (m_checker)
        connect(m_checker, &UpdateChecker::changed, this, &AboutWindow::refreshVersion);
    refreshVersion();
}

QWidget *AboutWindow::makeHeader(QWidget *parent)
{
    auto *header = new QWidget(parent);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(16);
    auto *icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("about.icon"));
    QIcon shown = QApplication::windowIcon();
    if (shown.isNull())
        shown = appIcon();
    icon->setPixmap(shown.pixmap(QSize(64, 64), devicePixelRatioF()));
    icon->setFixedSize(64, 64);
    row->addWidget(icon);

    auto *column = new QVBoxLayout;
    column->setSpacing(3);
    auto *name = plainLabel(appBundleName(), header);
    name->setObjectName(QStringLiteral("about.name"));
    name->setFont(scaled(name->font(), 1.5, true));
    column->addWidget(name);
    auto *version = new QPushButton(header);
    version->setObjectName(QStringLiteral("about.version"));
    version->setFlat(true);
    version->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0; border: none; }"));
    restyleOnPaletteChange(version);
    version->setForegroundRole(QPalette::PlaceholderText);
    connect(version, &QPushButton::clicked, this,
            [this] { versionClicked(QApplication::queryKeyboardModifiers()); });
    m_versionButtons.append(version);
    m_version = version;
    column->addWidget(version);
    if (const auto copyright = appCopyright()) {
        auto *line = plainLabel(*copyright, header);
        line->setObjectName(QStringLiteral("about.copyright"));
        line->setFont(scaled(line->font(), 0.85));
        line->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(line);
    }
    row->addLayout(column);
    row->addStretch();
    return header;
}

QWidget *AboutWindow::makeList()
{
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *page = new QWidget(scroll);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(12);
    column->addWidget(makeHeader(page));

    if (!m_credits) {
        auto *missing = new QWidget(page);
        missing->setObjectName(QStringLiteral("about.credits.missing"));
        auto *m = new QVBoxLayout(missing);
        m->setSpacing(8);
        m->addStretch();
        auto *symbol = new QLabel(missing);
        symbol->setPixmap(iconPicture(QIcon::fromTheme(QStringLiteral("dialog-question")), 36, this));
        symbol->setAlignment(Qt::AlignHCenter);
        m->addWidget(symbol);
        auto *text = plainLabel(tr("Credits data is missing from this build."), missing);
        text->setAlignment(Qt::AlignHCenter);
        text->setForegroundRole(QPalette::PlaceholderText);
        m->addWidget(text);
        m->addStretch();
        column->addWidget(missing, 1);
        scroll->setWidget(page);
        return scroll;
    }

    auto *intro = plainLabel(tr("Kestrow is built on the work of these open source projects and the people behind "
                                "them. Thank you for sharing it. The full license text of each project is included "
                                "below."),
                             page);
    intro->setObjectName(QStringLiteral("about.intro"));
    intro->setWordWrap(true);
    intro->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(intro);

    for (CreditSection section : kCreditSections) {
        const QList<CreditEntry> entries = m_credits->entriesIn(section);
        if (entries.isEmpty())
            continue;
        auto *group = new SettingsGroup(creditSectionCaption(section), page);
        group->setObjectName(QStringLiteral("about.group.") + creditSectionKey(section));
        for (const CreditEntry &entry : entries) {
            auto *row = new QPushButton(group);
            row->setObjectName(QStringLiteral("settings.credits.") + entry.id);
            row->setFlat(true);
            row->setAccessibleName(entry.name);
            row->setAccessibleDescription(entry.shortVersion() + QStringLiteral(" · ") + entry.license);
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(8, 2, 8, 2);
            rowLayout->setSpacing(12);
            auto *names = new QVBoxLayout;
            names->setSpacing(2);
            auto *title = plainLabel(entry.name, row);
            title->setAttribute(Qt::WA_TransparentForMouseEvents);
            names->addWidget(title);
            if (entry.note) {
                auto *note = plainLabel(*entry.note, row);
                note->setFont(scaled(note->font(), 0.85));
                note->setForegroundRole(QPalette::PlaceholderText);
                note->setAttribute(Qt::WA_TransparentForMouseEvents);
                names->addWidget(note);
            }
            rowLayout->addLayout(names);
            rowLayout->addStretch();
            auto *meta = plainLabel(entry.shortVersion() + QStringLiteral(" · ") + entry.license, row);
            meta->setFont(scaled(meta->font(), 0.85));
            meta->setForegroundRole(QPalette::PlaceholderText);
            meta->setAttribute(Qt::WA_TransparentForMouseEvents);
            rowLayout->addWidget(meta);
            row->setMinimumHeight(rowLayout->sizeHint().height());
            connect(row, &QPushButton::clicked, this, [this, entry] { showLicense(entry); });
            group->addRow(row);
        }
        column->addWidget(group);
    }
    column->addStretch();
    scroll->setWidget(page);
    return scroll;
}

void AboutWindow::showLicense(const CreditEntry &entry)
{
    auto *page = new QWidget(m_stack);
    page->setObjectName(QStringLiteral("settings.credits.license"));
    page->setAccessibleName(entry.name);
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    QPushButton *backButton = addLicenseBar(page, outer, entry);

    auto *scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(12);
    addLicenseFacts(content, column, entry);
    auto *divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    addLicenseText(content, column, entry);
    column->addStretch();
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // One licence page at a time above the list.
    while (m_stack->count() > 1) {
        QWidget *old = m_stack->widget(1);
        m_stack->removeWidget(old);
        old->deleteLater();
    }
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    backButton->setFocus();
}

// Back (Alt+Left, Escape) and the component's name.
QPushButton *AboutWindow::addLicenseBar(QWidget *page, QVBoxLayout *outer, const CreditEntry &entry)
{
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 8, 0);
    auto *backButton = new QPushButton(QIcon::fromTheme(QStringLiteral("go-previous")), tr("Back"), page);
    backButton->setObjectName(QStringLiteral("about.back"));
    backButton->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Left));
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), page);
    connect(escape, &QShortcut::activated, this, &AboutWindow::back);
    connect(backButton, &QPushButton::clicked, this, &AboutWindow::back);
    bar->addWidget(backButton);
    auto *title = plainLabel(entry.name, page);
    title->setFont(scaled(title->font(), 1.1, true));
    bar->addWidget(title, 1, Qt::AlignHCenter);
    bar->addSpacing(backButton->sizeHint().width());
    outer->addLayout(bar);
    return backButton;
}

// Version, licence, copyright and the project's address.
void AboutWindow::addLicenseFacts(QWidget *content, QVBoxLayout *column, const CreditEntry &entry)
{
    auto *facts = new QVBoxLayout;
    facts->setSpacing(4);
    auto *versionLine = plainLabel(entry.version + QStringLiteral(" · ") + entry.license, content);
    versionLine->setObjectName(QStringLiteral("about.license.version"));
    versionLine->setForegroundRole(QPalette::PlaceholderText);
    versionLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    facts->addWidget(versionLine);
    if (entry.copyright) {
        auto *copyright = plainLabel(*entry.copyright, content);
        copyright->setWordWrap(true);
        copyright->setTextInteractionFlags(Qt::TextSelectableByMouse);
        facts->addWidget(copyright);
    }
    auto *link = new QPushButton(entry.url.toString(QUrl::FullyEncoded), content);
    link->setObjectName(QStringLiteral("about.license.url"));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0; border: none; color: palette(link); }"));
    restyleOnPaletteChange(link);
    const QUrl url = entry.url;
    connect(link, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
    facts->addWidget(link);
    column->addLayout(facts);
}

void AboutWindow::addLicenseText(QWidget *content, QVBoxLayout *column, const CreditEntry &entry)
{
    if (const auto text = Credits::licenseText(entry, m_resourceRoot)) {
        auto *body = plainLabel(*text, content);
        body->setObjectName(QStringLiteral("about.license.text"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(font().pointSizeF() * 0.85);
        body->setFont(mono);
        body->setWordWrap(true);
        body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        body->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(body);
    } else {
        auto *missing = plainLabel(tr("License text is missing."), content);
        missing->setObjectName(QStringLiteral("about.license.missing"));
        missing->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(missing);
    }
}

void AboutWindow::back()
{
    m_stack->setCurrentWidget(m_listPage);
    while (m_stack->count() > 1) {
        QWidget *old = m_stack->widget(1);
        m_stack->removeWidget(old);
        old->deleteLater();
    }
}

QString AboutWindow::versionText() const { return m_version ? m_version->text() : QString(); }

void AboutWindow::refreshVersion()
{
    QString text;
    if (m_checker)
        text = channelLabel(m_checker->channel(), m_checker->track());
    else
        text = tr("Version %1 (%2)").arg(appShortVersion(), appBuildNumber());
    for (QPushButton *b : std::as_const(m_versionButtons)) {
        b->setText(text);
        b->setAccessibleName(text);
    }
}

void AboutWindow::versionClicked(Qt::KeyboardModifiers modifiers)
{
    // The track menu is a hidden door: Alt+click only, and only on builds
    // that update themselves.
    if (!(modifiers & Qt::AltModifier) || !m_checker || !updatesItself(m_checker->channel()))
        return;
    auto *popup = new QFrame(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    auto *l = new QVBoxLayout(popup);
    QPointer<QFrame> guard(popup);
    l->addWidget(new UpdateTrackMenu(m_checker, [guard] {
        if (guard)
            guard->close();
    }, popup));
    popup->adjustSize();
    popup->move(m_version->mapToGlobal(QPoint(0, m_version->height())));
    popup->show();
}

} // namespace kestrow
