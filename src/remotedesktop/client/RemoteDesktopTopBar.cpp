#include "remotedesktop/client/RemoteDesktopTopBar.h"

#include "remotedesktop/client/RemoteDesktopClientModel.h"
#include "terminal/InterfaceColors.h"

#include <QActionGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QStyle>
#include <QToolButton>

namespace kestrow {

namespace {
// Menu texts come from the peer: an ampersand must not become a mnemonic.
QString menuText(QString text)
{
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}
} // namespace

RemoteDesktopTopBar::RemoteDesktopTopBar(RemoteDesktopClientModel *model, QWidget *trailing,
                                         std::function<void()> openTypeText, QWidget *parent)
    : QWidget(parent), m_model(model), m_openTypeText(std::move(openTypeText))
{
    setObjectName(QStringLiteral("desktop.topBar"));
    windowBackground(this);
    setMinimumHeight(34);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 0, 4);
    row->setSpacing(8);

    auto *title = new QHBoxLayout;
    title->setSpacing(6);
    auto *symbol = new QLabel(this);
    symbol->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(14, 14));
    title->addWidget(symbol);
    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("desktop.name"));
    m_name->setTextFormat(Qt::PlainText);
    QFont nameFont = m_name->font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 0.9);
    nameFont.setWeight(QFont::DemiBold);
    m_name->setFont(nameFont);
    title->addWidget(m_name);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("desktop.status"));
    m_status->setTextFormat(Qt::PlainText);
    QFont statusFont = m_status->font();
    statusFont.setPointSizeF(statusFont.pointSizeF() * 0.8);
    statusFont.setStyleHint(QFont::Monospace);
    m_status->setFont(statusFont);
    m_status->setForegroundRole(QPalette::PlaceholderText);
    title->addWidget(m_status);
    row->addLayout(title);
    row->addSpacing(8);
    row->addStretch(1);

    m_actions = new QToolButton(this);
    m_actions->setObjectName(QStringLiteral("desktop.actions"));
    m_actions->setToolTip(tr("Remote desktop actions"));
    m_actions->setAccessibleName(tr("Remote desktop actions"));
    m_actions->setText(QStringLiteral("…"));
    m_actions->setAutoRaise(true);
    m_actions->setFixedSize(32, 28);
    m_actions->setPopupMode(QToolButton::InstantPopup);
    m_actions->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-weight: bold; border: none; }"
                                            "QToolButton::menu-indicator { image: none; width: 0; }")
                                 .arg(adaptiveInk(0.7).resolve().name(QColor::HexArgb)));
    m_menu = new QMenu(m_actions);
    m_menu->setObjectName(QStringLiteral("desktop.actions.menu"));
    m_actions->setMenu(m_menu);
    connect(m_menu, &QMenu::aboutToShow, this, &RemoteDesktopTopBar::rebuildMenu);
    row->addWidget(m_actions);
    if (trailing) {
        trailing->setParent(this);
        row->addWidget(trailing);
    }
    if (m_model)
        connect(m_model, &RemoteDesktopClientModel::changed, this, &RemoteDesktopTopBar::refresh);
    refresh();
    // The menu is filled again before each showing, never while an action of
    // it runs (a change it causes would delete the action under it).
    rebuildMenu();
}

void RemoteDesktopTopBar::refresh()
{
    if (!m_model)
        return;
    m_name->setText(m_model->displayName());
    const std::optional<QString> status = m_model->statusLine();
    m_status->setText(status.value_or(QString()));
    m_status->setVisible(status.has_value());
}

void RemoteDesktopTopBar::rebuildMenu()
{
    m_menu->clear();
    if (!m_model)
        return;
    RemoteDesktopClientModel *model = m_model;
    const bool input = model->canSendInput();
    const auto &peer = model->peer();
    if (peer && peer->displays.size() >= 2) {
        m_menu->addSection(tr("Display"));
        auto *group = new QActionGroup(m_menu);
        for (size_t i = 0; i < peer->displays.size(); ++i) {
            const auto &d = peer->displays[i];
            QAction *a = m_menu->addAction(menuText(QStringLiteral("Display %1 — %2×%3").arg(i + 1).arg(d.width).arg(d.height)));
            a->setObjectName(QStringLiteral("desktop.actions.display.%1").arg(i));
            a->setCheckable(true);
            a->setChecked(int(i) == peer->current);
            group->addAction(a);
            connect(a, &QAction::triggered, model, [model, i] { model->selectDisplay(int(i)); });
        }
    }
    QAction *cad = m_menu->addAction(tr("Send Ctrl+Alt+Del"));
    cad->setObjectName(QStringLiteral("desktop.actions.ctrlAltDel"));
    cad->setEnabled(input);
    connect(cad, &QAction::triggered, model, [model] { model->sendControlKey(RustDesk::ControlKey::ctrlAltDel); });
    QAction *lock = m_menu->addAction(tr("Lock Screen"));
    lock->setObjectName(QStringLiteral("desktop.actions.lockScreen"));
    lock->setEnabled(input);
    connect(lock, &QAction::triggered, model, [model] { model->sendControlKey(RustDesk::ControlKey::lockScreen); });
    m_menu->addSeparator();
    const QMimeData *clip = QGuiApplication::clipboard()->mimeData();
    QAction *typeClip = m_menu->addAction(tr("Type Clipboard Text"));
    typeClip->setObjectName(QStringLiteral("desktop.actions.typeClipboard"));
    typeClip->setEnabled(input && clip && clip->hasText());
    connect(typeClip, &QAction::triggered, model,
            [model] { model->typeText(QGuiApplication::clipboard()->text()); });
    QAction *typeText = m_menu->addAction(tr("Type Text…"));
    typeText->setObjectName(QStringLiteral("desktop.actions.typeText"));
    typeText->setEnabled(input);
    connect(typeText, &QAction::triggered, this, [this] {
        if (m_openTypeText)
            m_openTypeText();
    });
    m_menu->addSeparator();
    QAction *reconnect = m_menu->addAction(tr("Reconnect"));
    reconnect->setObjectName(QStringLiteral("desktop.actions.reconnect"));
    connect(reconnect, &QAction::triggered, model, [model] { model->connect(); });
    if (model->hasSavedPassword()) {
        QAction *forget = m_menu->addAction(tr("Forget Saved Password"));
        forget->setObjectName(QStringLiteral("desktop.actions.forgetPassword"));
        connect(forget, &QAction::triggered, model, [model] { model->forgetSavedPassword(); });
    }
}

} // namespace kestrow
