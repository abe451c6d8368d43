#include "servermode/ServerModeTray.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

namespace kestrow {

ServerModeTray::ServerModeTray(std::function<void()> openWindow, std::function<void()> quit, QObject *parent)
    : QObject(parent)
    , m_openWindow(std::move(openWindow))
    , m_quit(std::move(quit))
{
}

ServerModeTray::~ServerModeTray()
{
    delete m_icon;
}

void ServerModeTray::show()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!m_icon) {
        m_icon = new QSystemTrayIcon(QIcon::fromTheme(QStringLiteral("network-server"),
                                                      QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon)));
        m_icon->setToolTip(tr("Kestrow \u00B7 Server Mode is on"));
        auto *menu = new QMenu();
        menu->setObjectName(QStringLiteral("server.tray.menu"));
        connect(m_icon, &QObject::destroyed, menu, &QObject::deleteLater);
        menu->addAction(tr("Open Kestrow"), this, [this] {
            hide();
            if (m_openWindow)
                m_openWindow();
        });
        menu->addAction(tr("Quit Kestrow"), this, [this] {
            if (m_quit)
                m_quit();
        });
        m_icon->setContextMenu(menu);
        connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                hide();
                if (m_openWindow)
                    m_openWindow();
            }
        });
    }
    m_icon->show();
}

void ServerModeTray::hide()
{
    if (m_icon)
        m_icon->hide();
}

bool ServerModeTray::isShown() const
{
    return m_icon && m_icon->isVisible();
}

} // namespace kestrow
