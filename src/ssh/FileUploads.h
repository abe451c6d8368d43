#pragma once

#include "core/Result.h"
#include "ssh/HostLink.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>

namespace kestrow {

// Attachments are copied into a folder of the user's own on the host (or on
// this computer): "<base>/kestrow-uploads-<uid>", made with mode 0700 and
// checked before every upload to be a real folder (not a link) that belongs to
// the user and is closed to everyone else. Each copy is created anew
// (exclusive, mode 0600) under a name no earlier upload can have taken, so
// nobody else can read, replace or redirect an attachment.
struct UploadErrors {
    static constexpr int NotPrivate = 330;   // the folder is a link, someone else's, or open to others
    static constexpr int UnknownUser = 331;  // the host did not tell its user id
    static constexpr int Io = 332;           // a local system call failed

    static Error notPrivate(const QString &folder)
    {
        return Error(QStringLiteral("The uploads folder “%1” isn’t a private folder of yours, so nothing was uploaded.")
                         .arg(folder),
                     NotPrivate);
    }
};

// Where the uploads folder is made; tests pick a folder of their own.
inline constexpr const char *kDefaultUploadBase = "/tmp";

QString uploadFolderPath(const QString &base, quint32 uid);

// "yyyyMMdd-HHmmss" in the current time zone.
QString uploadStamp(const QDateTime &at = QDateTime::currentDateTime());

// Letters, marks, digits, ".", "_" and "-" stay; every other character
// becomes "_"; an empty name becomes "file".
QString safeUploadName(const QString &name);

// stamp + "-" + safe name; a later attempt (2, 3…) puts "-2", "-3"… before
// the extension, so a name already there is never replaced.
QString uploadFileName(const QString &name, const QDateTime &at, int attempt = 1);

// The names one upload tries in turn in `folder`, on this computer or on a
// host: the stamped name, then its "-2", "-3"… forms. Creation is exclusive,
// so a name already taken is passed over for the next.
class UploadNames {
public:
    UploadNames(QString folder, QString name, QDateTime at = QDateTime::currentDateTime());
    // Draws the next name; false once every attempt is used up.
    bool next();
    const QString &fileName() const { return m_fileName; }
    QString path() const { return m_folder + u'/' + m_fileName; }

private:
    QString m_folder;
    QString m_name;
    QDateTime m_at;
    QString m_fileName;
    int m_drawn = 0;
};

// Writes the bytes as a new file in this computer's uploads folder under
// `base` and returns its path. Blocking: run it off the main thread.
Result<QString> writeLocalUpload(const QByteArray &bytes, const QString &name, const QString &base = kDefaultUploadBase);

// Copies the bytes to the host of `link` (over SFTP, or locally for a This
// Mac link) and returns the copy's path. No link: SSHSessionError::notConnected.
QCoro::Task<Result<QString>> uploadData(std::optional<HostLink> link, QByteArray bytes, QString name,
                                        QString base = kDefaultUploadBase);
// The same for a file the user picked, read whole; it keeps its file name.
QCoro::Task<Result<QString>> uploadFile(std::optional<HostLink> link, QString path,
                                        QString base = kDefaultUploadBase);

} // namespace kestrow
