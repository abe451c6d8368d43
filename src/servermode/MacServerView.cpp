#include "servermode/MacServerView.h"

#include "platform/IconPicture.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "quorl/QuorlClient.h"
#include "servermode/MacServerController.h"
#include "servermode/MacServerStatus.h"
#include "sync/CloudSync.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoroTask>
#include <QDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow {

namespace {

QLabel *plain(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QLabel *caption(const QString &text, QWidget *parent)
{
    QLabel *l = plain(text, parent);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    l->setFont(f);
    return l;
}

QLabel *footer(const QString &text, QWidget *parent)
{
    QLabel *l = caption(text, parent);
    l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

enum class Tint { secondary, green, orange, red, teal };

void tint(QLabel *label, Tint t)
{
    QString colour;
    switch (t) {
    case Tint::green: colour = QStringLiteral("#2e7d32"); break;
    case Tint::orange: colour = QStringLiteral("#c15c00"); break;
    case Tint::red: colour = QStringLiteral("#b3261e"); break;
    case Tint::teal: colour = QStringLiteral("#00838f"); break;
    case Tint::secondary: break;
    }
    if (colour.isEmpty()) {
        label->setStyleSheet(QString());
        label->setForegroundRole(QPalette::PlaceholderText);
    } else {
        label->setStyleSheet(QStringLiteral("color: %1").arg(colour));
    }
}

Tint levelTint(int level)
{
    switch (level) {
    case 1: return Tint::orange;
    case 2: return Tint::red;
    case 3: return Tint::green;
    default: return Tint::secondary;
    }
}

// A labelled row: the title on the left, the value on the right.
QWidget *row(const QString &title, QLabel *value, QWidget *parent)
{
    auto *w = new QWidget(parent);
    auto *h = new QHBoxLayout(w);
    h->setContentsMargins(0, 2, 0, 2);
    h->addWidget(plain(title, w));
    h->addStretch();
    value->setParent(w);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Long values (a failure's sentence) wrap rather than widen the panel.
    value->setWordWrap(true);
    h->addWidget(value, 1);
    return w;
}

QGroupBox *section(const QString &title, const QString &name, QWidget *parent)
{
    auto *box = new QGroupBox(title, parent);
    box->setObjectName(name);
    new QVBoxLayout(box);
    return box;
}

// The rows of a list redrawn in place, inside a section.
QVBoxLayout *listIn(QGroupBox *box)
{
    auto *holder = new QWidget(box);
    auto *list = new QVBoxLayout(holder);
    list->setContentsMargins(0, 0, 0, 0);
    box->layout()->addWidget(holder);
    return list;
}

QLabel *badge(const QString &text, const QString &colour, QWidget *parent)
{
    QLabel *l = plain(text, parent);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.8);
    f.setBold(true);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 7px; padding: 1px 5px;")
                         .arg(colour, QColor(colour).lighter(190).name()));
    return l;
}

QString deviceIcon(const QString &platform)
{
    if (platform == QLatin1String("iOS"))
        return QStringLiteral("phone");
    if (platform == QLatin1String("iPadOS"))
        return QStringLiteral("tablet");
    if (platform == QLatin1String("macOS"))
        return QStringLiteral("computer-laptop");
    return QStringLiteral("computer");
}

void clearLayout(QVBoxLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

QString thisComputerName()
{
    const QString name = QHostInfo::localHostName();
    return name.isEmpty() ? QStringLiteral("Computer") : name;
}

} // namespace

MacServerView::MacServerView(bool isSheet, QWidget *parent, MacServerController *server, CloudSync *cloud)
    : QWidget(parent)
    , m_isSheet(isSheet)
    , m_server(server ? server : &MacServerController::shared())
    , m_cloud(cloud ? cloud : &CloudSync::shared())
{
    setObjectName(QStringLiteral("server.panel"));
    setWindowTitle(tr("Server Mode"));
    m_loginItemStatus = LoginItem::status();
    m_hasBundledQuorl = QuorlClient::bundledQuorlPath().has_value();
    build();
    connect(m_server, &MacServerController::changed, this, &MacServerView::redraw);
    connect(m_cloud, &CloudSync::snapshotChanged, this, &MacServerView::redraw);
    connect(m_cloud, &CloudSync::enabledChanged, this, &MacServerView::redraw);
    redraw();
    if (m_isSheet)
        setFixedSize(520, 540);
}

void MacServerView::showSheet(QWidget *parent, MacServerController *server, CloudSync *cloud)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("server.sheet"));
    dialog->setWindowTitle(tr("Server Mode"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *view = new MacServerView(true, dialog, server, cloud);
    layout->addWidget(view);
    connect(view, &MacServerView::doneRequested, dialog, &QDialog::accept);
    dialog->open();
}

void MacServerView::build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    m_scroll = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *form = new QVBoxLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    form->addWidget(buildMainSection(content));
    form->addWidget(buildLoginSection(content));
    form->addWidget(buildDevicesSection(content));
    form->addWidget(buildBlockedSection(content));
    form->addWidget(buildScreenSection(content));
    form->addWidget(buildOptionsSection(content));
    form->addWidget(buildResetSection(content));
    form->addStretch();
    if (m_isSheet)
        outer->addLayout(buildDoneButtons());
}

// Switch, status, address.
QGroupBox *MacServerView::buildMainSection(QWidget *content)
{
    auto *main = section(QString(), QStringLiteral("server.section.main"), content);
    m_toggle = new QCheckBox(tr("Server Mode"), main);
    m_toggle->setObjectName(QStringLiteral("server.toggle"));
    connect(m_toggle, &QCheckBox::toggled, this, [this](bool on) {
        if (m_server && on != m_server->isEnabled())
            m_server->setEnabled(on);
    });
    main->layout()->addWidget(m_toggle);
    m_status = plain(QString(), nullptr);
    m_status->setObjectName(QStringLiteral("server.status"));
    m_statusRow = row(tr("Status"), m_status, main);
    main->layout()->addWidget(m_statusRow);
    m_addressRow = new QWidget(main);
    {
        auto *h = new QHBoxLayout(m_addressRow);
        h->setContentsMargins(0, 2, 0, 2);
        h->addWidget(plain(tr("Address"), m_addressRow));
        h->addStretch();
        m_address = plain(QString(), m_addressRow);
        m_address->setObjectName(QStringLiteral("server.address"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(m_address->font().pointSizeF() * 0.9);
        m_address->setFont(mono);
        m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
        h->addWidget(m_address, 1);
        m_copy = new QToolButton(m_addressRow);
        m_copy->setObjectName(QStringLiteral("server.address.copy"));
        m_copy->setAutoRaise(true);
        m_copy->setToolTip(tr("Copy the address. It's a secret: it lets allowed devices reach this computer."));
        m_copy->setAccessibleName(tr("Copy Address"));
        connect(m_copy, &QToolButton::clicked, this, &MacServerView::copyAddress);
        h->addWidget(m_copy);
    }
    main->layout()->addWidget(m_addressRow);
    m_mainFooter = footer(QString(), main);
    main->layout()->addWidget(m_mainFooter);
    return main;
}

// SSH server and quorl.
QGroupBox *MacServerView::buildLoginSection(QWidget *content)
{
    m_loginSection = section(QString(), QStringLiteral("server.section.login"), content);
    m_remoteLogin = plain(QString(), nullptr);
    m_remoteLogin->setObjectName(QStringLiteral("server.remoteLogin"));
    m_loginSection->layout()->addWidget(row(tr("SSH server"), m_remoteLogin, m_loginSection));
    m_sshHelp = caption(QString(), m_loginSection);
    m_sshHelp->setObjectName(QStringLiteral("server.remoteLogin.help"));
    m_sshHelp->setTextFormat(Qt::RichText);
    m_sshHelp->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_sshHelp->setText(tr("The SSH server isn't answering on port 22. Install and start it in a terminal:"
                          "<br><code>sudo apt install openssh-server</code>"
                          "<br><code>sudo systemctl enable --now ssh</code>"));
    m_loginSection->layout()->addWidget(m_sshHelp);
    m_quorl = plain(QString(), nullptr);
    m_quorl->setObjectName(QStringLiteral("server.quorl"));
    m_loginSection->layout()->addWidget(row(tr("quorl"), m_quorl, m_loginSection));
    m_loginFooter = footer(
        m_hasBundledQuorl
            ? tr("Devices log in through this computer's SSH server (sshd) with your account and open quorl. They use "
                 "the quorl installed on this computer, or the one built into Kestrow if there is none.")
            : tr("Devices log in through this computer's SSH server (sshd) with your account. They open quorl if it "
                 "is installed on this computer."),
        m_loginSection);
    m_loginSection->layout()->addWidget(m_loginFooter);
    return m_loginSection;
}

QGroupBox *MacServerView::buildDevicesSection(QWidget *content)
{
    m_devicesSection = section(tr("Devices"), QStringLiteral("server.section.devices"), content);
    m_devicesList = listIn(m_devicesSection);
    m_devicesSection->layout()->addWidget(
        footer(tr("Gossway keys from your devices, through Sync. They are allowed while Server Mode is on. Blocking "
                  "applies to all your computers."),
               m_devicesSection));
    return m_devicesSection;
}

QGroupBox *MacServerView::buildBlockedSection(QWidget *content)
{
    m_blockedSection = section(tr("Blocked"), QStringLiteral("server.section.blocked"), content);
    m_blockedList = listIn(m_blockedSection);
    return m_blockedSection;
}

QGroupBox *MacServerView::buildScreenSection(QWidget *content)
{
    m_screenSection = section(tr("Screen"), QStringLiteral("server.section.screen"), content);
    {
        auto *toggleRow = new QWidget(m_screenSection);
        auto *h = new QHBoxLayout(toggleRow);
        h->setContentsMargins(0, 0, 0, 0);
        m_screenToggle = new QCheckBox(tr("Screen Sharing"), toggleRow);
        m_screenToggle->setObjectName(QStringLiteral("server.screenSharing"));
        connect(m_screenToggle, &QCheckBox::clicked, this, [this](bool on) {
            if (m_server)
                m_server->setScreenSharing(on);
        });
        h->addWidget(m_screenToggle);
        m_screenBusy = plain(QStringLiteral("\u2026"), toggleRow);
        m_screenBusy->setObjectName(QStringLiteral("server.screenSharing.busy"));
        m_screenBusy->setAccessibleName(tr("Starting"));
        h->addWidget(m_screenBusy);
        h->addStretch();
        m_screenSection->layout()->addWidget(toggleRow);
    }
    m_screenNote = footer(tr("Turn on Server Mode to share this computer's screen."), m_screenSection);
    m_screenSection->layout()->addWidget(m_screenNote);
    m_screenError = caption(QString(), m_screenSection);
    m_screenError->setObjectName(QStringLiteral("server.screenSharing.error"));
    tint(m_screenError, Tint::red);
    m_screenSection->layout()->addWidget(m_screenError);
    m_recording = plain(QString(), nullptr);
    QWidget *recordingRow = row(tr("Screen Capture"), m_recording, m_screenSection);
    recordingRow->setObjectName(QStringLiteral("server.screen.recording"));
    m_screenSection->layout()->addWidget(recordingRow);
    m_recordingBlock = caption(tr("This desktop session can't be recorded (Wayland). Log in to an X11 session to "
                                  "share the screen."),
                               m_screenSection);
    m_recordingBlock->setObjectName(QStringLiteral("server.screen.recording.note"));
    m_screenSection->layout()->addWidget(m_recordingBlock);
    buildControlRows(m_screenSection);
    m_viewers = plain(QString(), nullptr);
    m_viewersRow = row(tr("Viewers"), m_viewers, m_screenSection);
    m_viewersRow->setObjectName(QStringLiteral("server.screen.viewers"));
    m_screenSection->layout()->addWidget(m_viewersRow);
    m_viewerList = listIn(m_screenSection);
    m_screenSection->layout()->addWidget(
        footer(tr("Your other computers on this Sync can see and control this computer's screen \u2014 no passwords "
                  "to enter. Kestrow shares the screen itself; viewers control it only after you allow it here. "
                  "Disconnect ends a session; to keep a device out, turn Screen Sharing off or block it in Devices."),
               m_screenSection));
    return m_screenSection;
}

// Whether viewers may control the screen: the consent, and taking it back.
void MacServerView::buildControlRows(QGroupBox *box)
{
    m_control = plain(QString(), nullptr);
    m_control->setObjectName(QStringLiteral("server.screen.control.value"));
    QWidget *controlRow = row(tr("Control"), m_control, box);
    controlRow->setObjectName(QStringLiteral("server.screen.control"));
    box->layout()->addWidget(controlRow);
    m_controlBlock = new QWidget(box);
    {
        auto *v = new QVBoxLayout(m_controlBlock);
        v->setContentsMargins(0, 0, 0, 0);
        auto *h = new QHBoxLayout();
        h->addStretch();
        auto *allow = new QPushButton(tr("Allow\u2026"), m_controlBlock);
        allow->setObjectName(QStringLiteral("server.screen.control.allow"));
        connect(allow, &QPushButton::clicked, this, [this] {
            if (!m_server)
                return;
            m_server->deps().requestInputControl();
            m_server->refreshPermissions();
        });
        h->addWidget(allow);
        v->addLayout(h);
    }
    box->layout()->addWidget(m_controlBlock);
    // Control once given can be taken back here, at once for every viewer.
    m_withdrawBlock = new QWidget(box);
    {
        auto *h = new QHBoxLayout(m_withdrawBlock);
        h->setContentsMargins(0, 0, 0, 0);
        h->addStretch();
        auto *withdraw = new QPushButton(tr("Take Back Control"), m_withdrawBlock);
        withdraw->setObjectName(QStringLiteral("server.screen.control.withdraw"));
        connect(withdraw, &QPushButton::clicked, this, [this] {
            if (m_server)
                m_server->withdrawControl();
        });
        h->addWidget(withdraw);
    }
    box->layout()->addWidget(m_withdrawBlock);
}

QGroupBox *MacServerView::buildOptionsSection(QWidget *content)
{
    auto *options = section(tr("Options"), QStringLiteral("server.section.options"), content);
    m_loginItem = new QCheckBox(tr("Open Kestrow at login"), options);
    m_loginItem->setObjectName(QStringLiteral("server.loginItem"));
    connect(m_loginItem, &QCheckBox::clicked, this, &MacServerView::setLoginItem);
    options->layout()->addWidget(m_loginItem);
    m_loginItemErrorLabel = caption(QString(), options);
    tint(m_loginItemErrorLabel, Tint::red);
    options->layout()->addWidget(m_loginItemErrorLabel);
    m_keepAwake = new QCheckBox(tr("Keep this computer awake while serving"), options);
    m_keepAwake->setObjectName(QStringLiteral("server.keepAwake"));
    connect(m_keepAwake, &QCheckBox::clicked, this, [this](bool on) {
        if (m_server)
            m_server->setKeepAwake(on);
    });
    options->layout()->addWidget(m_keepAwake);
    options->layout()->addWidget(
        footer(tr("With Server Mode on, Kestrow keeps serving after you close its windows, until you quit it. "
                  "Suspending the computer still stops it."),
               options));
    return options;
}

// Address reset.
QGroupBox *MacServerView::buildResetSection(QWidget *content)
{
    auto *reset = section(QString(), QStringLiteral("server.section.reset"), content);
    m_reset = new QPushButton(tr("Reset Address\u2026"), reset);
    m_reset->setObjectName(QStringLiteral("server.resetAddress"));
    m_reset->setStyleSheet(QStringLiteral("color: #b3261e"));
    connect(m_reset, &QPushButton::clicked, this, &MacServerView::confirmReset);
    reset->layout()->addWidget(m_reset);
    reset->layout()->addWidget(footer(
        tr("Makes a new address for this computer, in case the old one leaked. Your devices get it through Sync."),
        reset));
    return reset;
}

QHBoxLayout *MacServerView::buildDoneButtons()
{
    auto *buttons = new QHBoxLayout();
    buttons->setContentsMargins(12, 6, 12, 12);
    buttons->addStretch();
    auto *done = new QPushButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("server.done"));
    done->setDefault(true);
    done->setAutoDefault(true);
    connect(done, &QPushButton::clicked, this, &MacServerView::doneRequested);
    buttons->addWidget(done);
    return buttons;
}

void MacServerView::redraw()
{
    if (!m_server || !m_cloud)
        return;
    const MacServerController &s = *m_server;
    const bool sync = m_cloud->isEnabled();
    redrawMain(s, sync);
    m_loginSection->setVisible(s.isEnabled() && sync);
    redrawLogin(s);
    redrawDevices();
    m_blockedSection->setVisible(!m_cloud->snapshot().blocks.isEmpty());
    redrawBlocked();
    redrawScreen(s);
    redrawOptions(s);
}

void MacServerView::redrawMain(const MacServerController &s, bool sync)
{
    const bool both = s.isEnabled() && sync;
    const MacServerStatus status = MacServerStatus::of(s);
    {
        const QSignalBlocker block(m_toggle);
        m_toggle->setChecked(s.isEnabled());
    }
    m_toggle->setEnabled(sync || s.isEnabled());
    m_statusRow->setVisible(both);
    m_status->setText(status.summary(sync));
    tint(m_status, levelTint(status.statusLevel(sync)));
    m_addressRow->setVisible(both && s.address());
    // The whole address is copied with the button; the row shortens it in the middle.
    m_address->setText(m_address->fontMetrics().elidedText(s.address().value_or(QString()), Qt::ElideMiddle, 300));
    m_copy->setIcon(QIcon::fromTheme(m_copied ? QStringLiteral("object-select") : QStringLiteral("edit-copy")));
    if (m_copy->icon().isNull())
        m_copy->setText(m_copied ? QStringLiteral("\u2713") : tr("Copy"));
    m_mainFooter->setText(sync ? tr("Your other computers that share the Sync folder find this computer in their list "
                                    "and connect through Gossway. Their Gossway keys are allowed automatically; you "
                                    "still log in with this computer's account (its SSH server).")
                               : tr("Turn on Sync with My Computers to use Server Mode."));
}

void MacServerView::redrawLogin(const MacServerController &s)
{
    if (!s.remoteLogin()) {
        m_remoteLogin->setText(tr("Checking\u2026"));
        tint(m_remoteLogin, Tint::secondary);
    } else if (*s.remoteLogin()) {
        m_remoteLogin->setText(tr("On"));
        tint(m_remoteLogin, Tint::green);
    } else {
        m_remoteLogin->setText(tr("Off"));
        tint(m_remoteLogin, Tint::orange);
    }
    m_sshHelp->setVisible(s.remoteLogin() == false);
    if (m_hasBundledQuorl) {
        m_quorl->setText(m_quorlVersion ? tr("Built in \u00B7 %1").arg(*m_quorlVersion) : tr("Built in"));
        tint(m_quorl, Tint::secondary);
        m_quorl->setStyleSheet(QString());
        m_quorl->setForegroundRole(QPalette::WindowText);
    } else {
        m_quorl->setText(tr("Not included"));
        tint(m_quorl, Tint::secondary);
    }
}

void MacServerView::redrawScreen(const MacServerController &s)
{
    m_screenSection->setVisible(!s.deps().isSandboxed);
    const bool on = s.state().kind == MacServerController::State::Kind::on;
    {
        const QSignalBlocker block(m_screenToggle);
        m_screenToggle->setChecked(s.screenSharingEnabled());
    }
    m_screenToggle->setEnabled(!s.screenSharingBusy() && (on || s.screenSharingEnabled()));
    m_screenBusy->setVisible(s.screenSharingBusy());
    m_screenNote->setVisible(!on);
    m_screenError->setVisible(s.screenSharingError().has_value());
    m_screenError->setText(s.screenSharingError().value_or(QString()));
    m_recording->setText(s.screenRecordingAllowed() ? tr("Allowed") : tr("Not allowed"));
    tint(m_recording, s.screenRecordingAllowed() ? Tint::green : Tint::orange);
    m_recordingBlock->setVisible(!s.screenRecordingAllowed());
    m_control->setText(s.inputControlAllowed() ? tr("Allowed") : tr("View only"));
    tint(m_control, s.inputControlAllowed() ? Tint::green : Tint::orange);
    m_controlBlock->setVisible(!s.inputControlAllowed());
    m_withdrawBlock->setVisible(s.inputControlAllowed());
    m_viewersRow->setVisible(s.screenSharingEnabled());
    m_viewers->setText(s.screenViewers().isEmpty() ? tr("None")
                                                   : tr("%1 watching").arg(s.screenViewers().size()));
    redrawViewers();
}

void MacServerView::redrawOptions(const MacServerController &s)
{
    {
        const QSignalBlocker block(m_loginItem);
        m_loginItem->setChecked(m_loginItemStatus == LoginItem::Status::enabled);
    }
    m_loginItemErrorLabel->setVisible(m_loginItemError.has_value());
    m_loginItemErrorLabel->setText(m_loginItemError.value_or(QString()));
    {
        const QSignalBlocker block(m_keepAwake);
        m_keepAwake->setChecked(s.keepAwake());
    }
    m_reset->setEnabled(s.address().has_value());
}

void MacServerView::redrawDevices()
{
    const CloudSnapshot &snap = m_cloud->snapshot();
    const QSet<QString> blocked = blockedKeySet(snap.blocks);
    QList<CloudKeyRecord> visible;
    for (const CloudKeyRecord &k : snap.keys) {
        if (!blocked.contains(k.publicKey))
            visible.append(k);
    }
    const QSet<QString> connected =
        m_server->serverStatus() ? m_server->serverStatus()->connectedClientKeys() : QSet<QString>();
    QString signature;
    for (const CloudKeyRecord &k : visible)
        signature += k.publicKey + k.displayLabel() + k.platform + k.deviceId.toString()
            + (connected.contains(k.publicKey) ? u'+' : u'-') + u'\n';
    if (signature == m_devicesDrawn && m_devicesList->count() > 0)
        return;
    m_devicesDrawn = signature;
    clearLayout(m_devicesList);
    if (visible.isEmpty()) {
        QLabel *empty = footer(tr("No devices yet. Gossway keys you create on your other computers appear here."),
                               nullptr);
        empty->setObjectName(QStringLiteral("server.devices.empty"));
        m_devicesList->addWidget(empty);
        empty->show();
        return;
    }
    for (const CloudKeyRecord &k : visible) {
        auto *w = new QWidget;
        w->setObjectName(QStringLiteral("server.device.") + k.publicKey);
        auto *h = new QHBoxLayout(w);
        h->setContentsMargins(0, 2, 0, 2);
        h->setSpacing(10);
        auto *icon = new QLabel(w);
        icon->setFixedWidth(20);
        icon->setPixmap(
            iconPicture(QIcon::fromTheme(deviceIcon(k.platform), QIcon::fromTheme(QStringLiteral("computer"))), 18, this));
        h->addWidget(icon);
        auto *lines = new QVBoxLayout();
        lines->setSpacing(2);
        auto *first = new QHBoxLayout();
        first->setSpacing(6);
        first->addWidget(plain(k.displayLabel(), w));
        if (k.deviceId == m_cloud->deviceId())
            first->addWidget(badge(tr("This Computer"), QStringLiteral("#616161"), w));
        if (connected.contains(k.publicKey))
            first->addWidget(badge(tr("Connected"), QStringLiteral("#2e7d32"), w));
        first->addStretch();
        lines->addLayout(first);
        QLabel *key = caption(shortKey(k.publicKey), w);
        key->setWordWrap(false);
        key->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        key->setForegroundRole(QPalette::PlaceholderText);
        lines->addWidget(key);
        h->addLayout(lines, 1);
        auto *blockButton = new QPushButton(tr("Block\u2026"), w);
        blockButton->setObjectName(QStringLiteral("server.device.block"));
        blockButton->setFlat(true);
        connect(blockButton, &QPushButton::clicked, this, [this, k] { confirmBlock(k); });
        h->addWidget(blockButton);
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(w, &QWidget::customContextMenuRequested, this, [this, w, k](const QPoint &pos) {
            QMenu menu(this);
            menu.addAction(tr("Copy Public Key"), this, [k] { QApplication::clipboard()->setText(k.publicKey); });
            menu.addAction(tr("Block\u2026"), this, [this, k] { confirmBlock(k); });
            menu.exec(w->mapToGlobal(pos));
        });
        m_devicesList->addWidget(w);
        w->show();
    }
}

void MacServerView::redrawBlocked()
{
    const QList<CloudBlockRecord> &blocks = m_cloud->snapshot().blocks;
    QString signature;
    for (const CloudBlockRecord &b : blocks)
        signature += b.publicKey + b.label + b.by + u'\n';
    if (signature == m_blockedDrawn)
        return;
    m_blockedDrawn = signature;
    clearLayout(m_blockedList);
    for (const CloudBlockRecord &b : blocks) {
        auto *w = new QWidget;
        w->setObjectName(QStringLiteral("server.blocked.") + b.publicKey);
        auto *h = new QHBoxLayout(w);
        h->setContentsMargins(0, 2, 0, 2);
        auto *lines = new QVBoxLayout();
        lines->setSpacing(2);
        const QString s = shortKey(b.publicKey);
        lines->addWidget(plain(b.label.isEmpty() ? s : b.label, w));
        QLabel *sub = caption(b.by.isEmpty() ? s : s + tr(" \u00B7 blocked on ") + b.by, w);
        sub->setForegroundRole(QPalette::PlaceholderText);
        lines->addWidget(sub);
        h->addLayout(lines, 1);
        auto *unblock = new QPushButton(tr("Unblock"), w);
        unblock->setObjectName(QStringLiteral("server.blocked.unblock"));
        unblock->setFlat(true);
        const QString key = b.publicKey;
        connect(unblock, &QPushButton::clicked, this, [this, key] {
            if (!m_cloud)
                return;
            const std::optional<QString> storeKey = cloudBlockStoreKey(key);
            if (!storeKey)
                return;
            m_cloud->store().removeObject(*storeKey);
            m_cloud->store().synchronize();
            m_cloud->reloadSnapshot();
        });
        h->addWidget(unblock);
        m_blockedList->addWidget(w);
        w->show();
    }
}

void MacServerView::redrawViewers()
{
    const QList<ScreenViewer> viewers =
        m_server->screenSharingEnabled() ? m_server->screenViewers() : QList<ScreenViewer>();
    QString signature;
    for (const ScreenViewer &v : viewers)
        signature += v.id.toString() + v.name + v.videoLabel() + u'\n';
    if (signature == m_viewersDrawn)
        return;
    m_viewersDrawn = signature;
    clearLayout(m_viewerList);
    for (const ScreenViewer &v : viewers) {
        const QString id = v.id.toString(QUuid::WithoutBraces).toUpper();
        auto *w = new QWidget;
        w->setObjectName(QStringLiteral("server.screen.viewer.") + id);
        auto *h = new QHBoxLayout(w);
        h->setContentsMargins(0, 2, 0, 2);
        h->setSpacing(10);
        auto *icon = new QLabel(w);
        icon->setFixedWidth(20);
        icon->setPixmap(iconPicture(QIcon::fromTheme(v.platform.contains(QLatin1String("mac"), Qt::CaseInsensitive)
                                                         ? QStringLiteral("computer-laptop")
                                                         : QStringLiteral("phone"),
                                                     QIcon::fromTheme(QStringLiteral("computer"))),
                                    18, this));
        h->addWidget(icon);
        auto *lines = new QVBoxLayout();
        lines->setSpacing(2);
        lines->addWidget(plain(v.name.isEmpty() ? v.myId : v.name, w));
        QLabel *detail = caption(v.videoLabel() + tr(" \u00B7 since ")
                                     + QLocale().toString(v.since.toLocalTime().time(), QLocale::ShortFormat),
                                 w);
        detail->setForegroundRole(QPalette::PlaceholderText);
        lines->addWidget(detail);
        h->addLayout(lines, 1);
        auto *disconnect = new QPushButton(tr("Disconnect"), w);
        disconnect->setObjectName(QStringLiteral("server.screen.viewer.") + id + QStringLiteral(".disconnect"));
        disconnect->setFlat(true);
        const QUuid viewerId = v.id;
        connect(disconnect, &QPushButton::clicked, this, [this, viewerId] {
            if (m_server)
                m_server->disconnectViewer(viewerId);
        });
        h->addWidget(disconnect);
        m_viewerList->addWidget(w);
        w->show();
    }
}

void MacServerView::copyAddress()
{
    if (!m_server || !m_server->address())
        return;
    QApplication::clipboard()->setText(*m_server->address());
    m_copied = true;
    // Each copy clears the mark 1.5 s later, so an earlier copy may clear it first.
    QTimer::singleShot(1500, this, [this] {
        m_copied = false;
        redraw();
    });
    redraw();
}

void MacServerView::confirmBlock(const CloudKeyRecord &key)
{
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Block"),
                                tr("Block \u201C%1\u201D?").arg(key.displayLabel()), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("server.block.confirm"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(tr("It can't connect to any of your computers until you unblock it, even if the device "
                               "shares the key again."));
    QPushButton *blockButton = box->addButton(tr("Block"), QMessageBox::DestructiveRole);
    blockButton->setObjectName(QStringLiteral("server.block.confirm.block"));
    box->addButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, blockButton, key](int) {
        if (box->clickedButton() == blockButton && m_cloud)
            m_cloud->block(key.publicKey, key.displayLabel(), thisComputerName());
    });
    box->open();
}

void MacServerView::confirmReset()
{
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Reset Address"), tr("Reset this computer's address?"),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("server.reset.confirm"));
    box->setInformativeText(tr("Your devices get the new address through Sync. Connections open now are closed."));
    QPushButton *resetButton = box->addButton(tr("Reset Address"), QMessageBox::DestructiveRole);
    resetButton->setObjectName(QStringLiteral("server.reset.confirm.reset"));
    box->addButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, resetButton](int) {
        if (box->clickedButton() == resetButton && m_server)
            m_server->resetAddress();
    });
    box->open();
}

void MacServerView::setLoginItem(bool on)
{
    if (auto r = LoginItem::setOpenAtLogin(on); !r)
        m_loginItemError = r.error().message;
    m_loginItemStatus = LoginItem::status();
    redraw();
}

void MacServerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Opened anew, the panel starts at its top with the switch in focus.
    if (!event->spontaneous()) {
        m_toggle->setFocus(Qt::OtherFocusReason);
        QTimer::singleShot(0, this, [this] { m_scroll->verticalScrollBar()->setValue(0); });
    }
    m_loginItemStatus = LoginItem::status();
    if (!m_server)
        return;
    m_server->refreshPermissions();
    QPointer<MacServerView> self(this);
    QPointer<MacServerController> server = m_server;
    [](QPointer<MacServerView> self, QPointer<MacServerController> server) -> QCoro::Task<> {
        if (!server)
            co_return;
        co_await server->refreshRemoteLogin();
        if (server)
            server->checkStatus();
        if (!self)
            co_return;
        if (auto path = QuorlClient::bundledQuorlPath()) {
            std::optional<QString> version = co_await QuorlClient::bundledVersion(*path);
            if (self) {
                self->m_quorlVersion = version;
                self->redraw();
            }
        }
    }(self, server);
    redraw();
}

QString MacServerView::statusTextShown() const
{
    return m_status->text();
}

bool MacServerView::isSectionShown(const QString &objectName) const
{
    auto *w = findChild<QWidget *>(objectName);
    return w && !w->isHidden();
}

} // namespace kestrow
