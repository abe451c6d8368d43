#include "settings/GosswayCLISettings.h"

#include "platform/IconPicture.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace kestrow {

namespace {

constexpr const char *kExampleHost = "build.example.com";

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// "~/.local/bin" rather than the whole home path, as a person writes it.
QString shortPath(const QString &path)
{
    const QString home = QDir::homePath();
    if (path == home)
        return QStringLiteral("~");
    if (path.startsWith(home + u'/'))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

} // namespace

GosswayCLISettings::GosswayCLISettings(GosswayCLIInstall install, QWidget *parent)
    : QWidget(parent), m_installer(std::move(install))
{
    setObjectName(QStringLiteral("settings.gossway.cli"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(16, 16);
    statusRow->addWidget(m_icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_status = plainLabel(QString(), this);
    m_status->setObjectName(QStringLiteral("settings.gossway.cli.status"));
    texts->addWidget(m_status);
    m_linkedTo = plainLabel(QString(), this);
    QFont small = m_linkedTo->font();
    small.setPointSizeF(small.pointSizeF() * 0.88);
    m_linkedTo->setFont(small);
    m_linkedTo->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(m_linkedTo);
    m_pathWarning = plainLabel(QString(), this);
    m_pathWarning->setObjectName(QStringLiteral("settings.gossway.cli.pathWarning"));
    m_pathWarning->setFont(small);
    texts->addWidget(m_pathWarning);
    statusRow->addLayout(texts, 1);
    layout->addLayout(statusRow);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    m_install = new QPushButton(this);
    m_install->setObjectName(QStringLiteral("settings.gossway.cli.install"));
    m_remove = new QPushButton(tr("Remove"), this);
    m_remove->setObjectName(QStringLiteral("settings.gossway.cli.remove"));
    m_remove->setAccessibleName(tr("Remove gossway Command"));
    m_copy = new QPushButton(tr("Copy Install Command"), this);
    m_copy->setObjectName(QStringLiteral("settings.gossway.cli.copy"));
    m_show = new QPushButton(tr("Show in File Manager"), this);
    m_show->setObjectName(QStringLiteral("settings.gossway.cli.show"));
    // Two short rows, so the row fits the form's narrowest width.
    buttons->addWidget(m_install);
    buttons->addWidget(m_remove);
    buttons->addStretch();
    layout->addLayout(buttons);
    auto *more = new QHBoxLayout;
    more->setSpacing(6);
    more->addWidget(m_copy);
    more->addWidget(m_show);
    more->addStretch();
    layout->addLayout(more);

    auto *usage = plainLabel(QStringLiteral("Usage: gossway ssh [-p port] [user@]<qv-address or DNS name> [command]"),
                             this);
    usage->setObjectName(QStringLiteral("settings.gossway.cli.usage"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF() * 0.85);
    usage->setFont(mono);
    usage->setForegroundRole(QPalette::PlaceholderText);
    usage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(usage);

    connect(m_install, &QPushButton::clicked, this, &GosswayCLISettings::runInstall);
    connect(m_remove, &QPushButton::clicked, this, &GosswayCLISettings::runRemove);
    connect(m_copy, &QPushButton::clicked, this, &GosswayCLISettings::copyInstallCommand);
    connect(m_show, &QPushButton::clicked, this, &GosswayCLISettings::showInFileManager);
    redraw();
}

void GosswayCLISettings::redraw()
{
    const auto tool = m_installer.toolPath();
    const bool installed = m_installer.linkExists();
    const QString folder = shortPath(m_installer.linkFolder());
    QString iconName = QStringLiteral("utilities-terminal");
    if (!tool) {
        m_status->setText(tr("The command-line tool isn't included in this build. The download at %1 includes it.")
                              .arg(gosswayDownloadPage()));
        m_status->setForegroundRole(QPalette::PlaceholderText);
    } else if (installed && m_installer.linkFolderOnPath()) {
        m_status->setText(tr("gossway command installed in %1").arg(folder));
        m_status->setForegroundRole(QPalette::WindowText);
    } else if (installed) {
        m_status->setText(tr("gossway command installed in %1, but %1 is not on your PATH").arg(folder));
        m_status->setForegroundRole(QPalette::WindowText);
    } else {
        m_status->setText(tr("gossway command not installed"));
        m_status->setForegroundRole(QPalette::WindowText);
    }
    m_icon->setPixmap(iconPicture(QIcon::fromTheme(iconName), 16, this));

    const auto destination = m_installer.linkDestination();
    const bool otherLink = installed && destination && tool && !m_installer.isOurLink();
    m_linkedTo->setVisible(otherLink);
    m_linkedTo->setText(otherLink ? tr("Currently linked to %1").arg(*destination) : QString());

    // What to do about a link nobody's shell finds, only while there is one.
    const bool warn = tool && installed && !m_installer.linkFolderOnPath();
    m_pathWarning->setVisible(warn);
    m_pathWarning->setText(warn ? tr("Terminals won't find gossway until you add %1 to PATH in your shell's start-up "
                                     "file, for example with export PATH=\"%2:$PATH\" in ~/.profile, and log in "
                                     "again.")
                                      .arg(folder, folder.startsWith(QLatin1String("~/"))
                                                       ? QStringLiteral("$HOME") + folder.mid(1)
                                                       : folder)
                                : QString());

    m_install->setText(installed ? tr("Reinstall gossway Command") : tr("Install gossway Command"));
    m_install->setAccessibleName(m_install->text());
    m_install->setEnabled(tool.has_value());
    m_remove->setVisible(m_installer.isOurLink());
    m_copy->setEnabled(tool.has_value());
    m_show->setVisible(tool.has_value());
}

void GosswayCLISettings::runInstall()
{
    if (auto done = m_installer.install(); done) {
        QString text = tr("Installed. In a terminal:\n\n  gossway ssh user@%1\n\nKeys from Settings → Gossway Keys can "
                          "be installed for the CLI from each key's detail view.")
                           .arg(QLatin1String(kExampleHost));
        if (!m_installer.linkFolderOnPath()) {
            text += u'\n' + tr("%1 is not on your PATH yet; add it so terminals find the command.")
                                .arg(shortPath(m_installer.linkFolder()));
        }
        redraw();
        showMessage(text);
    } else {
        redraw();
        showMessage(done.error().message + QStringLiteral("\n\n") + tr("You can install it manually:") + u'\n'
                    + m_installer.manualInstallCommand());
    }
}

void GosswayCLISettings::runRemove()
{
    auto done = m_installer.remove();
    redraw();
    if (!done)
        showMessage(done.error().message);
}

void GosswayCLISettings::copyInstallCommand()
{
    QApplication::clipboard()->setText(m_installer.manualInstallCommand());
}

void GosswayCLISettings::showInFileManager()
{
    const auto tool = m_installer.toolPath();
    if (!tool)
        return;
    // The file manager selects the file where it offers to; otherwise its
    // folder opens.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(*tool).toString()} << QString();
    const QString folder = QFileInfo(*tool).absolutePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()
        && bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1")).value())
        bus.asyncCall(call);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void GosswayCLISettings::showMessage(const QString &message)
{
    emit messageShown(message);
    auto *box = new QMessageBox(QMessageBox::NoIcon, tr("Command-Line Tool"), message, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("settings.gossway.cli.alert"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

QString GosswayCLISettings::statusText() const { return m_status->text(); }
QString GosswayCLISettings::linkedToText() const { return m_linkedTo->isHidden() ? QString() : m_linkedTo->text(); }
QString GosswayCLISettings::pathWarningText() const
{
    return m_pathWarning->isHidden() ? QString() : m_pathWarning->text();
}

} // namespace kestrow
