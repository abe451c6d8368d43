#include "app/SingleInstance.h"

#include "platform/Paths.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QThread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "kestrow.app.instance")

namespace kestrow {

namespace {

// A request is one line of a JSON array of texts; anything larger is not ours.
constexpr qint64 kMaxRequestBytes = 256 * 1024;
const QByteArray kAck = QByteArrayLiteral("ok\n");

bool peerIsThisUser(qintptr fd)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder.isEmpty() ? defaultFolder() : std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultFolder()
{
    return Paths::runtimeDir() + QStringLiteral("/Kestrow");
}

QString SingleInstance::socketPath() const
{
    return m_folder + QStringLiteral("/instance.sock");
}

QString SingleInstance::lockPath() const
{
    return m_folder + QStringLiteral("/instance.lock");
}

bool SingleInstance::checkFolder()
{
    Paths::ensurePrivateDir(m_folder);
    // Another user must not be able to plant the lock or the socket.
    struct stat st {};
    if (lstat(QFile::encodeName(m_folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        m_error = QStringLiteral("The folder %1 could not be made.").arg(m_folder);
        return false;
    }
    if (st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        m_error = QStringLiteral("The folder %1 is not private to this user.").arg(m_folder);
        return false;
    }
    return true;
}

SingleInstance::Outcome SingleInstance::claim(const QStringList &arguments)
{
    if (!checkFolder())
        return Outcome::Failed;

    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a lock whose process is gone is stale, however old it is.
    m_lock->setStaleLockTime(0);
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        if (m_lock->tryLock(0))
            return listen() ? Outcome::Primary : Outcome::Failed;
        if (m_lock->error() != QLockFile::LockFailedError) {
            m_error = QStringLiteral("The instance lock %1 could not be taken.").arg(lockPath());
            return Outcome::Failed;
        }
        // The first instance may hold the lock but not listen yet.
        if (handOver(arguments))
            return Outcome::HandedOver;
        QThread::msleep(50);
    }
    if (m_error.isEmpty())
        m_error = QStringLiteral("Another Kestrow holds %1 but does not answer.").arg(lockPath());
    return Outcome::Failed;
}

bool SingleInstance::listen()
{
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        m_error = QStringLiteral("Kestrow could not listen on %1: %2").arg(socketPath(), m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    return true;
}

bool SingleInstance::handOver(const QStringList &arguments)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(500))
        return false;
    QByteArray line = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    line.append('\n');
    socket.write(line);
    if (!socket.waitForBytesWritten(2000))
        return false;
    QByteArray reply;
    QDeadlineTimer deadline(3000);
    while (!reply.contains('\n') && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        reply += socket.readAll();
    }
    return reply == kAck;
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(socket->socketDescriptor())) {
            qCWarning(lcInstance) << "refused an instance request from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (buffer->size() > kMaxRequestBytes) {
                socket->abort();
                return;
            }
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0)
                return;
            QJsonParseError err;
            const QJsonDocument doc = QJsonDocument::fromJson(buffer->left(end), &err);
            if (err.error != QJsonParseError::NoError || !doc.isArray()) {
                socket->abort();
                return;
            }
            QStringList arguments;
            for (const QJsonValue &v : doc.array())
                arguments.append(v.toString());
            socket->write(kAck);
            socket->flush();
            socket->disconnectFromServer();
            emit requestReceived(arguments);
        });
    }
}

} // namespace kestrow
