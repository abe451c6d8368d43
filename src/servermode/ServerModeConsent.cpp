#include "servermode/ServerModeConsent.h"

#include "platform/UserDefaults.h"
#include "servermode/MacServerDependencies.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace kestrow::ServerModeConsent {

namespace {

std::shared_ptr<UserDefaults> store(const std::shared_ptr<UserDefaults> &defaults)
{
    return defaults ? defaults : UserDefaults::standard();
}

} // namespace

bool controlAllowed(const std::shared_ptr<UserDefaults> &defaults)
{
    return store(defaults)->boolValue(serverkeys::controlConsent).value_or(false);
}

void setControlAllowed(bool allowed, const std::shared_ptr<UserDefaults> &defaults)
{
    store(defaults)->setValue(serverkeys::controlConsent, allowed);
}

void ask(std::function<void()> answered, QWidget *parent)
{
    if (!parent)
        parent = QApplication::activeWindow();
    auto *box = new QMessageBox(QMessageBox::Question, QObject::tr("Allow Control"),
                                QObject::tr("Let the devices that watch this computer's screen use its mouse and "
                                            "keyboard?"),
                                QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("server.screen.control.consent"));
    box->setInformativeText(QObject::tr("Only your own computers on this Sync can watch. Without this, they can "
                                        "only watch."));
    QPushButton *allow = box->addButton(QObject::tr("Allow"), QMessageBox::AcceptRole);
    allow->setObjectName(QStringLiteral("server.screen.control.consent.allow"));
    QPushButton *deny = box->addButton(QObject::tr("Don't Allow"), QMessageBox::RejectRole);
    deny->setObjectName(QStringLiteral("server.screen.control.consent.deny"));
    // Return or a stray key must never hand over the mouse and keyboard.
    box->setDefaultButton(deny);
    box->setEscapeButton(deny);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box, [box, allow, answered = std::move(answered)](int) {
        if (box->clickedButton() == allow)
            setControlAllowed(true);
        if (answered)
            answered();
    });
    box->open();
}

} // namespace kestrow::ServerModeConsent
