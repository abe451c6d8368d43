#include "app/SingleInstance.h"

#include "platform/Paths.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "kestrow.app.instance")

// A plain Unix socket rather than QLocalServer: the hand-over needs a few
// bytes each way, and Qt Network with its libraries would add to every start.
namespace kestrow {

namespace {

// A request is one line of a JSON array of texts; anything larger is not ours.
constexpr qsizetype kMaxRequestBytes = 256 * 1024;
const QByteArray kAck = QByteArrayLiteral("ok\n");

bool peerIsThisUser(int fd)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}

bool socketAddress(const QString &path, sockaddr_un &addr)
{
    const QByteArray encoded = QFile::encodeName(path);
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (size_t(encoded.size()) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    return true;
}

// Waits for the socket to be ready for `events`; false on timeout or error.
bool waitFor(int fd, short events, QDeadlineTimer deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// One accepted hand-over connection: reads its line, answers, reports it.
class Connection : public QObject {
public:
    Connection(int fd, SingleInstance *owner, std::function<void(QStringList)> deliver)
        : QObject(owner)
        , m_fd(fd)
        , m_deliver(std::move(deliver))
        , m_notifier(fd, QSocketNotifier::Read, this)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &Connection::readable);
    }
    ~Connection() override { ::close(m_fd); }

private:
    void readable()
    {
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            finish();
            return;
        }
        m_buffer.append(chunk, n);
        if (m_buffer.size() > kMaxRequestBytes) {
            finish();
            return;
        }
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0)
            return;
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(m_buffer.left(end), &err);
        if (err.error != QJsonParseError::NoError || !doc.isArray()) {
            finish();
            return;
        }
        QStringList arguments;
        for (const QJsonValue &v : doc.array())
            arguments.append(v.toString());
        // Three bytes fit any socket buffer; a peer that stopped reading loses only its answer.
        (void)::send(m_fd, kAck.constData(), size_t(kAck.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        finish();
        m_deliver(arguments);
    }

    void finish()
    {
        m_notifier.setEnabled(false);
        deleteLater();
    }

    int m_fd;
    std::function<void(QStringList)> m_deliver;
    QSocketNotifier m_notifier;
    QByteArray m_buffer;
};

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent)
    , m_folder(std::move(folder))
{
    if (m_folder.isEmpty()) {
        // A runtime folder that is refused leaves no folder; `claim` fails with why.
        auto made = defaultFolder();
        if (made)
            m_folder = *made;
        else
            m_error = made.error().message;
    }
}

SingleInstance::~SingleInstance()
{
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        ::unlink(QFile::encodeName(socketPath()).constData());
    }
}

Result<QString> SingleInstance::defaultFolder()
{
    auto runtime = Paths::runtimeDir();
    if (!runtime)
        return std::unexpected(runtime.error());
    return *runtime + QStringLiteral("/Kestrow");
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
    if (m_folder.isEmpty())
        return false;
    // Another user must not be able to plant the lock or the socket.
    (void)Paths::makePrivateFolder(m_folder);
    if (auto checked = Paths::checkPrivateFolder(m_folder); !checked) {
        m_error = checked.error().message;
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
    sockaddr_un addr;
    if (!socketAddress(socketPath(), addr)) {
        m_error = QStringLiteral("The socket path %1 is too long.").arg(socketPath());
        return false;
    }
    // We hold the lock, so a socket file left here is a dead instance's.
    ::unlink(addr.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        m_error = QStringLiteral("Kestrow could not listen on %1: %2")
                      .arg(socketPath(), QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::chmod(addr.sun_path, 0600);
    m_listenFd = fd;
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SingleInstance::acceptConnection);
    return true;
}

bool SingleInstance::handOver(const QStringList &arguments)
{
    sockaddr_un addr;
    if (!socketAddress(socketPath(), addr))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return false;
    // Only this user's own instance gets the request.
    if (!peerIsThisUser(fd))
        return false;
    const timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    QByteArray line = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    line.append('\n');
    for (qsizetype sent = 0; sent < line.size();) {
        const ssize_t n = ::send(fd, line.constData() + sent, size_t(line.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    QByteArray reply;
    QDeadlineTimer deadline(3000);
    while (!reply.contains('\n') && waitFor(fd, POLLIN, deadline)) {
        char chunk[16];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(chunk, n);
    }
    return reply == kAck;
}

void SingleInstance::acceptConnection()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (!peerIsThisUser(fd)) {
            qCWarning(lcInstance) << "refused an instance request from another user";
            ::close(fd);
            continue;
        }
        new Connection(fd, this, [this](QStringList arguments) { emit requestReceived(arguments); });
    }
}

} // namespace kestrow
