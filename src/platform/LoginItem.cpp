#include "platform/LoginItem.h"

#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kestrow {

namespace LoginItem {

namespace {

QString autostartPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/kestrow.desktop");
}

} // namespace

QString execValue(const QStringList &arguments)
{
    QStringList words;
    for (QString word : arguments) {
        // Inside double quotes the launcher reads \", \`, \$ and \\ as the
        // character; % starts a field code, so a literal one is doubled.
        word.replace(u'\\', QStringLiteral("\\\\"))
            .replace(u'"', QStringLiteral("\\\""))
            .replace(u'`', QStringLiteral("\\`"))
            .replace(u'$', QStringLiteral("\\$"))
            .replace(u'%', QStringLiteral("%%"));
        words << u'"' + word + u'"';
    }
    // The value is then a string of the key file, whose own escapes are read
    // first: every backslash is doubled again, and line breaks are escaped.
    return words.join(u' ')
        .replace(u'\\', QStringLiteral("\\\\"))
        .replace(u'\n', QStringLiteral("\\n"))
        .replace(u'\t', QStringLiteral("\\t"))
        .replace(u'\r', QStringLiteral("\\r"));
}

Status status()
{
    return QFile::exists(autostartPath()) ? Status::enabled : Status::notRegistered;
}

Result<> setOpenAtLogin(bool on)
{
    const QString path = autostartPath();
    if (!on) {
        if (QFile::exists(path) && !QFile::remove(path))
            return fail(QObject::tr("Couldn't remove %1.").arg(path));
        return {};
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(QObject::tr("Couldn't create the folder for %1.").arg(path));
    // The folder is the desktop's: only what a killed write of our own entry left.
    AtomicFile::removeLeftovers(QFileInfo(path).absolutePath(), QFileInfo(path).fileName());
    const QByteArray text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Kestrow\nExec=%1\n"
                                           "X-GNOME-Autostart-enabled=true\n")
                                .arg(execValue({QCoreApplication::applicationFilePath()}))
                                .toUtf8();
    if (auto written = AtomicFile::write(path, text, 0644); !written)
        return std::unexpected(written.error());
    return {};
}

} // namespace LoginItem

} // namespace kestrow
