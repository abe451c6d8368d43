#include "ssh/FileUploads.h"
#include "ssh/SSHSession.h"

namespace kestrow {

// The link is copied before the first suspension, so the upload never touches
// the session again and may outlive it.
QCoro::Task<Result<QString>> SSHSession::uploadFile(QString path)
{
    return kestrow::uploadFile(m_link, std::move(path));
}

QCoro::Task<Result<QString>> SSHSession::uploadData(QByteArray bytes, QString name)
{
    return kestrow::uploadData(m_link, std::move(bytes), std::move(name));
}

} // namespace kestrow
