#include "settings/GosswayCLIInstall.h"

#include "quorl/ShellWord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KESTROW_CLI_BUILD_PATH
#define KESTROW_CLI_BUILD_PATH ""
#endif
#ifndef KESTROW_DOWNLOAD_PAGE
#define KESTROW_DOWNLOAD_PAGE "https://kestrow.example.com/download"
#endif

namespace kestrow {

QString gosswayDownloadPage() { return QStringLiteral(KESTROW_DOWNLOAD_PAGE); }

namespace {

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

} // namespace

GosswayCLIInstall::Paths GosswayCLIInstall::standardPaths()
{
    Paths p;
    // Installed: <prefix>/bin/kestrow beside <prefix>/libexec/kestrow/gossway.
    // Run from the build folder, the tool is where the build put it.
    QString tool;
    if (QCoreApplication::instance()) {
        const QString installed = QDir(QCoreApplication::applicationDirPath())
                                      .absoluteFilePath(QStringLiteral("../libexec/kestrow/gossway"));
        if (isExecutableFile(installed))
            tool = QDir::cleanPath(installed);
    }
    if (tool.isEmpty())
        tool = QString::fromUtf8(KESTROW_CLI_BUILD_PATH);
    p.tool = tool;
    p.link = QDir::homePath() + QStringLiteral("/.local/bin/gossway");
    p.pathEnv = qEnvironmentVariable("PATH");
    return p;
}

QString GosswayCLIInstall::linkFolder() const { return QFileInfo(m_paths.link).absolutePath(); }

std::optional<QString> GosswayCLIInstall::toolPath() const
{
    if (m_paths.tool.isEmpty() || !isExecutableFile(m_paths.tool))
        return std::nullopt;
    return m_paths.tool;
}

std::optional<QString> GosswayCLIInstall::linkDestination() const
{
    const QByteArray path = QFile::encodeName(m_paths.link);
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::readlink(path.constData(), buffer.data(), size_t(buffer.size()));
    if (n < 0 || n >= buffer.size())
        return std::nullopt;
    buffer.truncate(n);
    return QFile::decodeName(buffer);
}

bool GosswayCLIInstall::linkExists() const { return QFileInfo::exists(m_paths.link); }

bool GosswayCLIInstall::isOurLink() const
{
    const auto tool = toolPath();
    const auto destination = linkDestination();
    if (!tool || !destination)
        return false;
    // The link is ours when it names the tool, or a path that resolves to it
    // (the application found through another spelling of its folder).
    if (*destination == *tool)
        return true;
    const QString resolvedLink = QFileInfo(m_paths.link).canonicalFilePath();
    return !resolvedLink.isEmpty() && resolvedLink == QFileInfo(*tool).canonicalFilePath();
}

bool GosswayCLIInstall::linkFolderOnPath() const
{
    const QString folder = QDir::cleanPath(linkFolder());
    const auto entries = m_paths.pathEnv.split(u':', Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        QString e = entry;
        if (e.startsWith(QLatin1String("~/")))
            e = QDir::homePath() + e.mid(1);
        if (QDir::cleanPath(e) == folder)
            return true;
    }
    return false;
}

Result<> GosswayCLIInstall::install() const
{
    const auto tool = toolPath();
    if (!tool) {
        return fail(QStringLiteral("The command-line tool isn't included in this build. Use the download from %1.")
                        .arg(gosswayDownloadPage()));
    }
    const QString folder = linkFolder();
    if (!QFileInfo(folder).isDir()) {
        // New folders are the user's own; ~/.local/bin is a personal folder.
        QString missing = folder;
        QStringList toMake;
        while (!QFileInfo::exists(missing) && !missing.isEmpty() && missing != QLatin1String("/")) {
            toMake.prepend(missing);
            missing = QFileInfo(missing).absolutePath();
        }
        for (const QString &dir : std::as_const(toMake)) {
            if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
                return fail(QStringLiteral("Couldn't create %1: %2").arg(dir, errnoText(errno)));
        }
        if (!QFileInfo(folder).isDir())
            return fail(QStringLiteral("%1 is not a folder.").arg(folder));
    }
    // Made beside the final name and renamed over it, so the command is never
    // missing halfway and a failure leaves what was there.
    const QString temp = folder + QStringLiteral("/.gossway-")
                         + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    if (::symlink(QFile::encodeName(*tool).constData(), QFile::encodeName(temp).constData()) != 0)
        return fail(QStringLiteral("Couldn't create the link in %1: %2").arg(folder, errnoText(errno)));
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(m_paths.link).constData()) != 0) {
        const int error = errno;
        ::unlink(QFile::encodeName(temp).constData());
        return fail(QStringLiteral("Couldn't install %1: %2").arg(m_paths.link, errnoText(error)));
    }
    return {};
}

Result<> GosswayCLIInstall::remove() const
{
    struct stat st {};
    const QByteArray link = QFile::encodeName(m_paths.link);
    if (::lstat(link.constData(), &st) != 0)
        return {}; // nothing there: nothing to remove
    if (!S_ISLNK(st.st_mode) || !isOurLink()) {
        return fail(QStringLiteral("%1 is not Kestrow's link to the command-line tool, so it was left in place.")
                        .arg(m_paths.link));
    }
    if (::unlink(link.constData()) != 0)
        return fail(QStringLiteral("Couldn't remove %1: %2").arg(m_paths.link, errnoText(errno)));
    return {};
}

QString GosswayCLIInstall::manualInstallCommand() const
{
    const QString tool = toolPath().value_or(m_paths.tool.isEmpty() ? QStringLiteral("/usr/libexec/kestrow/gossway")
                                                                    : m_paths.tool);
    return QStringLiteral("mkdir -p %1 && ln -sf %2 %3")
        .arg(shellQuote(linkFolder()), shellQuote(tool), shellQuote(m_paths.link));
}

} // namespace kestrow
