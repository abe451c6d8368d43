#pragma once

// Where tests leave pictures and files for a person to look at afterwards.

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QString>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow::test {

// $KESTROW_SCREENSHOT_DIR when it is set; otherwise "kestrow-tests-<uid>" in
// the temporary folder, made private to this user, so runs by different
// users (root in CI, a developer after it) never meet on one name. Should
// that name be taken by something not ours, a fresh private folder beside it
// serves for the rest of the run. `sub` names a folder inside, made too.
inline QString testOutputDir(const QString &sub = {})
{
    QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
    if (dir.isEmpty()) {
        dir = QDir::tempPath() + QStringLiteral("/kestrow-tests-%1").arg(::getuid());
        ::mkdir(QFile::encodeName(dir).constData(), 0700);
        if (!Paths::checkPrivateFolder(dir)) {
            static QHash<QString, QString> instead;
            if (!instead.contains(dir)) {
                QByteArray pattern = QFile::encodeName(dir + QStringLiteral("-XXXXXX"));
                instead.insert(dir, ::mkdtemp(pattern.data()) ? QFile::decodeName(pattern) : QString());
            }
            dir = instead.value(dir);
        }
    } else {
        QDir().mkpath(dir);
    }
    if (!sub.isEmpty() && !dir.isEmpty()) {
        dir += QLatin1Char('/') + sub;
        (void)Paths::makePrivateFolder(dir);
    }
    return dir;
}

// The path of a picture or file named `name` in that folder.
inline QString testOutputPath(const QString &name)
{
    return testOutputDir() + QLatin1Char('/') + name;
}

} // namespace kestrow::test
