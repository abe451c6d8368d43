#include "ssh/client/SshWorker.h"

#include "core/SecretBytes.h"

#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/PasswordPrompt.h"
#include "ssh/client/LoginShellCommand.h"
#include "ssh/client/SshChannel.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// The worker threads still running. Nobody joins them, so the process's exit
// would otherwise run libssh's and OpenSSL's exit handlers, and the static
// destructors, under a thread still ending its session inside them (a
// segmentation fault when the application quits right after closing a tab).
// At exit each is asked to stop and the exit waits briefly for them. Never
// destroyed: the exit handler uses it.
struct LiveWorkers {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::weak_ptr<SshWorker>> workers;
    int running = 0;
};

LiveWorkers &liveWorkers()
{
    static auto *live = new LiveWorkers;
    return *live;
}

constexpr std::chrono::seconds kExitWait{3};

void stopWorkersAtExit()
{
    LiveWorkers &live = liveWorkers();
    std::vector<std::shared_ptr<SshWorker>> all;
    {
        std::lock_guard lock(live.mutex);
        for (const auto &w : live.workers)
            if (auto worker = w.lock())
                all.push_back(std::move(worker));
    }
    for (const auto &worker : all)
        worker->requestStop();
    all.clear();
    std::unique_lock lock(live.mutex);
    live.ended.wait_for(lock, kExitWait, [&] { return live.running == 0; });
}

struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// The receive window kept open on every channel but a terminal's. libssh's
// own (1.28 MB, topped up at half) holds a stream to about 3 MB/s over a
// 200 ms round trip, faster than a terminal takes in output; this one is
// topped up each time half of it has been taken.
constexpr uint32_t kWindow = 8 << 20;

// While every reader is behind, the socket is still read this often.
constexpr std::chrono::milliseconds kBehindSocketWait{100};

// The most a relayed channel takes from its local socket in one piece.
constexpr qsizetype kRelayReadPiece = 256 << 10;

int signalNumber(const char *name)
{
    static const std::pair<const char *, int> table[] = {
        {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ILL", SIGILL}, {"ABRT", SIGABRT},
        {"FPE", SIGFPE}, {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},
        {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
    for (const auto &[n, v] : table)
        if (name && std::strcmp(name, n) == 0)
            return v;
    return 0;
}

} // namespace

struct SshWorker::Channel {
    SshWorker *worker = nullptr;
    std::uint64_t id = 0;
    ChannelSpec spec;
    ssh_channel handle = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    enum class Step { Open, Pty, Agent, Start, Ready } step = Step::Open;
    bool openAnswered = false;
    bool openSent = false; // the open request is out, its answer not yet in
    bool incoming = false; // opened by the server (agent forwarding)
    Pending<SshResult<void>> opened;
    std::shared_ptr<detail::ChannelState> state; // streamed channels

    bool collect = false; // collected exec
    qint64 cap = 0;
    QByteArray out, err;
    std::optional<Pending<SshResult<ExecOutput>>> collected;
    bool tooLarge = false;

    struct Write {
        QByteArray data;
        qsizetype offset = 0;
        std::optional<Pending<SshResult<void>>> done; // none for a relay's own
    };
    std::deque<Write> writes;
    std::optional<Pending<SshResult<void>>> eofReply;
    bool eofSent = false;

    bool remoteClosed = false;
    bool remoteEof = false;
    bool outputEnded = false; // the stream was told its end at the peer's EOF
    bool throttled = false;
    bool closeWanted = false;
    std::optional<int> exitStatus;
    qint64 windowTaken = kWindow; // since the window was last topped up
    bool wakeOwed = false;        // data appended since the reader was woken

    // Relayed to a local socket (ChannelState::relayFd), by this thread.
    int relayFd = -1;
    short relayEvents = 0;        // what the event is told to watch for
    bool relayReadable = true;    // the last read did not find it empty
    bool relayBlocked = false;    // its socket took no more; wait until writable
    bool localEof = false;        // the local side has ended its sending
};

void SshWorker::SessionDeleter::operator()(ssh_session s) const
{
    if (ssh_is_connected(s))
        ssh_disconnect(s);
    ssh_free(s);
}

// ---------------------------------------------------------------- lifetime

SshWorker::SshWorker(SshConnectOptions options, Resolver resolver)
    : m_options(std::move(options)), m_resolver(std::move(resolver))
{
    m_eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SshWorker::~SshWorker()
{
    if (m_eventFd >= 0)
        ::close(m_eventFd);
}

std::shared_ptr<SshWorker> SshWorker::start(SshConnectOptions options, Resolver resolver,
                                            Pending<SshResult<void>> connected)
{
    std::shared_ptr<SshWorker> worker(new SshWorker(std::move(options), std::move(resolver)));
    {
        // Registered after OpenSSL has registered its own clean-up, so it
        // runs before that (exit handlers run last registered first).
        static std::once_flag once;
        std::call_once(once, [] {
            // Options not yet set force the full set-up (no options at all
            // return at once), which registers OpenSSL's exit handler.
            OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
            std::atexit(&stopWorkersAtExit);
        });
        LiveWorkers &live = liveWorkers();
        std::lock_guard lock(live.mutex);
        std::erase_if(live.workers, [](const std::weak_ptr<SshWorker> &w) { return w.expired(); });
        live.workers.push_back(worker);
        ++live.running;
    }
    // The thread holds the worker until its loop ends; nobody joins it, so the
    // main thread never waits for a teardown (only the process's exit does).
    std::thread([worker, connected]() mutable {
        worker->run(connected);
        worker.reset();
        LiveWorkers &live = liveWorkers();
        std::lock_guard lock(live.mutex);
        --live.running;
        live.ended.notify_all();
    }).detach();
    return worker;
}

void SshWorker::post(Request request)
{
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_stopped.load()) {
            m_queue.push_back(std::move(request));
            wake();
            return;
        }
    }
    if (request.fail)
        request.fail(SshError::make(SshErrorKind::Closed, QStringLiteral("The SSH connection is closed.")));
}

void SshWorker::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_eventFd, &one, sizeof one);
}

void SshWorker::requestStop()
{
    m_stopRequested.store(true);
    wake();
}

void SshWorker::setAgentHandler(AgentHandler handler)
{
    std::lock_guard lock(m_handlerMutex);
    m_agentHandler = handler ? std::make_shared<AgentHandler>(std::move(handler)) : nullptr;
}

void SshWorker::run(Pending<SshResult<void>> connected)
{
    auto established = establish();
    forgetSecrets();
    if (!established) {
        connected.post(std::unexpected(established.error()));
        teardown(established.error());
        return;
    }
    connected.post({});
    loop();
}

// ---------------------------------------------------------------- connecting

SshError SshWorker::sessionError(SshErrorKind kind) const
{
    const char *text = m_session ? ssh_get_error(m_session.get()) : "";
    return SshError::make(kind, QString::fromUtf8(text && *text ? text : "SSH error"));
}

SshResult<void> SshWorker::waitIo(const char *)
{
    for (;;) {
        if (m_stopRequested.load())
            return sshFail(SshErrorKind::Cancelled, QStringLiteral("Connection cancelled."));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        if (left <= 0) {
            SshError e = SshError::io(ETIMEDOUT);
            e.host = m_options.host;
            e.port = m_options.port;
            return sshFail(e);
        }
        const int fd = ssh_get_fd(m_session.get());
        short events = POLLIN;
        if (ssh_get_poll_flags(m_session.get()) & SSH_WRITE_PENDING)
            events |= POLLOUT;
        pollfd fds[2] = {{fd, events, 0}, {m_eventFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, int(std::min<long long>(left, 100)));
        if (n < 0 && errno != EINTR)
            return sshFail(SshError::io(errno));
        if (fds[1].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t r = ::read(m_eventFd, &v, sizeof v);
            continue; // requests wait for the loop; a stop is seen above
        }
        return {};
    }
}

// The login's secrets are needed once: wiped here (where this copy is their
// only holder), they don't stay in memory for the connection's life.
void SshWorker::forgetSecrets()
{
    if (auto *pw = std::get_if<PasswordAuth>(&m_options.auth)) {
        wipe(pw->password);
    } else if (auto *pk = std::get_if<PrivateKeyAuth>(&m_options.auth)) {
        wipe(pk->keyText);
        wipe(pk->passphrase);
    }
}

SshResult<void> SshWorker::establish()
{
    m_deadline = Clock::now() + m_options.timeout;
    // A damaged pin file checks no key: nothing is reached until it is dealt with.
    auto store = m_options.hostKeys ? m_options.hostKeys : KnownHostKeys::shared();
    if (auto usable = store->check(); !usable)
        return usable;
    auto fd = tcpConnect(m_options.host, m_options.port, m_resolver, m_deadline, m_eventFd, &m_stopRequested);
    if (!fd)
        return sshFail(fd.error());

    m_session.reset(ssh_new());
    if (!m_session) {
        ::close(*fd);
        return sshFail(SshErrorKind::Protocol, QStringLiteral("Out of memory."));
    }
    m_socket = *fd;
    if (struct stat st {}; ::fstat(m_socket, &st) == 0) {
        m_socketDev = st.st_dev;
        m_socketIno = st.st_ino;
    }
    ssh_session s = m_session.get();
    const QByteArray host = m_options.keyHost().toUtf8();
    const QByteArray user = m_options.username.toUtf8();
    const int port = m_options.keyPort();
    int no = 0;
    socket_t sock = *fd;
    // The user's ssh configuration and known_hosts files play no part: host
    // keys are pinned in our own store and the socket is ours.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, host.constData());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.constData());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_FD, &sock);
    // Every host-key algorithm, so a key of another type than the pinned one
    // still reaches the comparison with the pin (instead of failing the key
    // exchange); the pinned key's own come first so a server with several
    // keys shows the one we know.
    QByteArrayList algorithms{"ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                              "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", "rsa-sha2-512",
                              "rsa-sha2-256"};
    if (auto pinned = store->pinned(m_options.keyHost(), m_options.keyPort())) {
        const QByteArrayList first = pinned->type == QLatin1String("ssh-rsa")
            ? QByteArrayList{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}
            : QByteArrayList{pinned->type.toUtf8()};
        for (qsizetype i = first.size() - 1; i >= 0; --i) {
            algorithms.removeAll(first[i]);
            algorithms.prepend(first[i]);
        }
    }
    const QByteArray hostKeyAlgorithms = algorithms.join(',');
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostKeyAlgorithms.constData());
    ssh_set_blocking(s, 0);

    int rc;
    while ((rc = ssh_connect(s)) == SSH_AGAIN) {
        if (auto w = waitIo("connect"); !w)
            return w;
    }
    if (rc != SSH_OK)
        return sshFail(sessionError(SshErrorKind::Protocol));
    if (auto k = checkHostKey(); !k)
        return k;
    return authenticate();
}

SshResult<void> SshWorker::checkHostKey()
{
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(m_session.get(), &raw) != SSH_OK || !raw)
        return sshFail(sessionError(SshErrorKind::Protocol));
    KeyPtr key(raw);
    char *b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || !b64)
        return sshFail(SshErrorKind::Protocol, QStringLiteral("The server's host key couldn't be read."));
    KnownHostKeys::Key k;
    k.base64 = QString::fromLatin1(b64);
    ssh_string_free_char(b64);
    const ssh_keytypes_e type = ssh_key_type(key.get());
    const char *name = (type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384
                        || type == SSH_KEYTYPE_ECDSA_P521)
        ? ssh_pki_key_ecdsa_name(key.get())
        : ssh_key_type_to_char(type);
    k.type = QString::fromLatin1(name ? name : "unknown");
    auto store = m_options.hostKeys ? m_options.hostKeys : KnownHostKeys::shared();
    return store->checkAndPin(m_options.keyHost(), m_options.keyPort(), k);
}

SshResult<void> SshWorker::authenticate()
{
    ssh_session s = m_session.get();
    auto attempt = [&](auto &&call) -> SshResult<int> {
        int rc;
        while ((rc = call()) == SSH_AUTH_AGAIN) {
            if (auto w = waitIo("auth"); !w)
                return std::unexpected(w.error());
        }
        if (rc == SSH_AUTH_ERROR)
            return std::unexpected(sessionError(SshErrorKind::Protocol));
        return rc;
    };
    auto allFailed = [] {
        return sshFail(SshErrorKind::AllAuthFailed, QStringLiteral("All authentication methods failed."));
    };

    // The one "none" offer: it also tells which methods the server accepts.
    auto none = attempt([&] { return ssh_userauth_none(s, nullptr); });
    if (!none)
        return std::unexpected(none.error());
    if (*none == SSH_AUTH_SUCCESS)
        return {};
    if (std::holds_alternative<NoneAuth>(m_options.auth))
        return allFailed();
    const int methods = ssh_userauth_list(s, nullptr);

    if (const auto *pw = std::get_if<PasswordAuth>(&m_options.auth)) {
        // Servers that ask through PAM take the password as the answer to a
        // keyboard-interactive prompt.
        if (!(methods & SSH_AUTH_METHOD_PASSWORD) && (methods & SSH_AUTH_METHOD_INTERACTIVE))
            return answerPasswordPrompt(SecretBytes(pw->password).bytes());
        if (!(methods & SSH_AUTH_METHOD_PASSWORD))
            return sshFail(SshErrorKind::PasswordNotSupported,
                           QStringLiteral("The server does not accept password authentication."));
        const SecretBytes secret(pw->password);
        auto rc = attempt([&] { return ssh_userauth_password(s, nullptr, secret.bytes().constData()); });
        if (!rc)
            return std::unexpected(rc.error());
        return *rc == SSH_AUTH_SUCCESS ? SshResult<void>{} : allFailed();
    }

    const auto &pk = std::get<PrivateKeyAuth>(m_options.auth);
    KeyPtr imported;
    ssh_key key = pk.key.get();
    if (!key) {
        ssh_key raw = nullptr;
        const SecretBytes passphrase(pk.passphrase);
        if (ssh_pki_import_privkey_base64(pk.keyText.constData(),
                                          pk.passphrase.isEmpty() ? nullptr : passphrase.bytes().constData(), nullptr,
                                          nullptr,
                                          &raw)
                != SSH_OK
            || !raw)
            return sshFail(SshErrorKind::KeyUnreadable, QStringLiteral("The private key couldn't be read."));
        imported.reset(raw);
        key = raw;
    }
    if (!(methods & SSH_AUTH_METHOD_PUBLICKEY))
        return sshFail(SshErrorKind::PublicKeyNotSupported,
                       QStringLiteral("The server does not accept public-key authentication."));
    auto rc = attempt([&] { return ssh_userauth_publickey(s, nullptr, key); });
    if (!rc)
        return std::unexpected(rc.error());
    return *rc == SSH_AUTH_SUCCESS ? SshResult<void>{} : allFailed();
}

// Keyboard-interactive with the saved password: it answers one password
// prompt; rounds without prompts (PAM sends one after the answer) are
// answered empty; any other question ends the login.
SshResult<void> SshWorker::answerPasswordPrompt(const QByteArray &secret)
{
    ssh_session s = m_session.get();
    bool answered = false;
    for (;;) {
        int rc;
        while ((rc = ssh_userauth_kbdint(s, nullptr, nullptr)) == SSH_AUTH_AGAIN) {
            if (auto w = waitIo("auth"); !w)
                return w;
        }
        if (rc == SSH_AUTH_SUCCESS)
            return {};
        if (rc == SSH_AUTH_ERROR)
            return sshFail(sessionError(SshErrorKind::Protocol));
        if (rc != SSH_AUTH_INFO)
            return sshFail(SshErrorKind::AllAuthFailed, QStringLiteral("All authentication methods failed."));
        const int prompts = ssh_userauth_kbdint_getnprompts(s);
        if (prompts == 0)
            continue;
        char echo = 0;
        const char *text = ssh_userauth_kbdint_getprompt(s, 0, &echo);
        const QString prompt = QString::fromUtf8(text ? text : "");
        if (prompts != 1 || !isPasswordPrompt(prompt, echo != 0))
            return sshFail(SshErrorKind::PromptUnanswerable, unansweredPromptMessage(prompt));
        if (answered) // asked again: the password was not taken
            return sshFail(SshErrorKind::AllAuthFailed, QStringLiteral("All authentication methods failed."));
        answered = true;
        if (ssh_userauth_kbdint_setanswer(s, 0, secret.constData()) < 0)
            return sshFail(sessionError(SshErrorKind::Protocol));
    }
}

// ---------------------------------------------------------------- the loop

int SshWorker::onEventFd(int fd, int, void *)
{
    std::uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(fd, &v, sizeof v);
    return 0;
}

// Only notes what a relay's socket is ready for: the next pass acts on it.
int SshWorker::onRelayFd(int, int revents, void *user)
{
    auto &c = *static_cast<Channel *>(user);
    if (revents & (POLLIN | POLLHUP | POLLERR))
        c.relayReadable = true;
    if (revents & (POLLOUT | POLLHUP | POLLERR))
        c.relayBlocked = false;
    return 0;
}

void SshWorker::loop()
{
    ssh_session s = m_session.get();
    m_sessionCallbacks = {};
    m_sessionCallbacks.userdata = this;
    m_sessionCallbacks.channel_open_request_auth_agent_function = &SshWorker::onAgentChannel;
    ssh_callbacks_init(&m_sessionCallbacks);
    ssh_set_callbacks(s, &m_sessionCallbacks);

    m_event.reset(ssh_event_new());
    ssh_event_add_session(m_event.get(), s);
    ssh_event_add_fd(m_event.get(), m_eventFd, POLLIN, &SshWorker::onEventFd, this);

    SshError why = SshError::make(SshErrorKind::Closed, QStringLiteral("The SSH connection is closed."));
    auto adoptArrived = [this] {
        for (auto &c : m_arrived)
            m_channels.emplace(c->id, std::move(c));
        m_arrived.clear();
    };
    for (;;) {
        adoptArrived();
        // What a request wrote may wait in libssh for the socket to take it.
        const bool requested = drainRequests();
        if (m_stopRequested.load())
            break;
        bool waitingForAgain = false;
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            if (advance(*it->second)) {
                it = m_channels.erase(it);
            } else {
                waitingForAgain |= it->second->step != Channel::Step::Ready;
                ++it;
            }
        }
        adoptArrived();
        if (!ssh_is_connected(s)) {
            why = sessionError(SshErrorKind::ConnectionLost);
            why.message = QStringLiteral("The SSH connection was lost: %1").arg(why.message);
            break;
        }
        // A libssh read during the pass may have taken the eventfd's wake-up:
        // look for what it announced before sleeping.
        bool work = m_stopRequested.load();
        {
            std::lock_guard lock(m_queueMutex);
            work |= !m_queue.empty();
        }
        for (auto &[id, c] : m_channels) {
            if (c->wakeOwed) {
                c->wakeOwed = false;
                c->state->wake();
            }
            work |= c->throttled && c->state && c->state->queuedBytes() < c->state->lowWater;
            work |= relayHasWork(*c);
        }
        // Every reader is behind (a terminal's flood on a connection of its
        // own): what the socket holds could only pile up inside libssh, which
        // tops a window up by 640 KB or more at a time, and it would take this
        // thread's CPU in bursts of that size, all at once. It stays in the
        // socket instead, where TCP holds the peer back, until a reader makes
        // room and wakes us; the socket is still read now and then for the
        // connection's own messages.
        if (!work && !requested && !waitingForAgain && everyReaderBehind()) {
            pollfd wake{m_eventFd, POLLIN, 0};
            if (::poll(&wake, 1, int(kBehindSocketWait.count())) > 0) {
                std::uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(m_eventFd, &v, sizeof v);
                continue;
            }
        }
        // Pending steps progress as packets arrive; the short timeout is a
        // safety net, not a poll interval.
        int rc = ssh_event_dopoll(m_event.get(), work ? 0 : waitingForAgain ? 50 : 1000);
        // libssh reads 4 KiB per poll: take what has already arrived (up to
        // 256 KiB) before the next pass, so a stream's reader is woken once
        // per many packets rather than once per packet.
        for (int more = 0; rc == SSH_OK && more < 64 && !everyReaderBehind(); ++more)
            if (const int again = ssh_event_dopoll(m_event.get(), 0); again != SSH_OK) {
                rc = again == SSH_AGAIN ? SSH_OK : again;
                break;
            }
        if (rc == SSH_ERROR && !ssh_is_connected(s)) {
            why = sessionError(SshErrorKind::ConnectionLost);
            why.message = QStringLiteral("The SSH connection was lost: %1").arg(why.message);
            break;
        }
    }
    for (auto &[id, c] : m_channels)
        if (c->relayFd >= 0)
            watchRelay(*c, 0);
    ssh_event_remove_fd(m_event.get(), m_eventFd);
    ssh_event_remove_session(m_event.get(), s);
    m_event.reset();
    teardown(why);
}

bool SshWorker::drainRequests()
{
    std::vector<Request> batch;
    {
        std::lock_guard lock(m_queueMutex);
        batch.swap(m_queue);
    }
    for (Request &r : batch)
        r.run(*this);
    return !batch.empty();
}

void SshWorker::teardown(const SshError &why)
{
    std::vector<Request> left;
    {
        std::lock_guard lock(m_queueMutex);
        m_stopped.store(true);
        left.swap(m_queue);
    }
    for (Request &r : left)
        if (r.fail)
            r.fail(why);
    for (auto &c : m_arrived)
        m_channels.emplace(c->id, std::move(c));
    m_arrived.clear();
    for (auto &[id, c] : m_channels)
        finish(*c, why);
    m_channels.clear();
    m_session.reset();
    closeSocket();
    std::lock_guard lock(m_handlerMutex);
    m_agentHandler.reset();
}

void SshWorker::closeSocket()
{
    // libssh leaves a socket it was given open when it ends the session, but
    // closes it when the peer drops the connection; then the number may
    // already name another thread's file, which the inode tells apart.
    struct stat st {};
    if (m_socket >= 0 && ::fstat(m_socket, &st) == 0 && st.st_dev == m_socketDev && st.st_ino == m_socketIno)
        ::close(m_socket);
    m_socket = -1;
}

// ---------------------------------------------------------------- channels

SshWorker::Channel *SshWorker::find(std::uint64_t id)
{
    auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : it->second.get();
}

void SshWorker::registerCallbacks(Channel &c)
{
    c.callbacks = {};
    c.callbacks.userdata = &c;
    c.callbacks.channel_data_function = &SshWorker::onData;
    c.callbacks.channel_close_function = &SshWorker::onClose;
    c.callbacks.channel_eof_function = &SshWorker::onEof;
    c.callbacks.channel_exit_status_function = &SshWorker::onExitStatus;
    c.callbacks.channel_exit_signal_function = &SshWorker::onExitSignal;
    ssh_callbacks_init(&c.callbacks);
    ssh_set_channel_callbacks(c.handle, &c.callbacks);
}

void SshWorker::openChannel(const ChannelSpec &spec, std::shared_ptr<detail::ChannelState> state,
                            Pending<SshResult<void>> opened)
{
    auto c = std::make_unique<Channel>();
    c->worker = this;
    c->id = state->id;
    c->spec = spec;
    c->state = std::move(state);
    c->opened = opened;
    c->relayFd = c->state->relayFd;
    c->handle = ssh_channel_new(m_session.get());
    if (!c->handle) {
        opened.post(std::unexpected(sessionError(SshErrorKind::ChannelFailed)));
        return;
    }
    registerCallbacks(*c);
    m_channels.emplace(c->id, std::move(c));
}

void SshWorker::execCollect(const QByteArray &command, qint64 maxStdout, Pending<SshResult<ExecOutput>> reply)
{
    auto c = std::make_unique<Channel>();
    c->worker = this;
    c->id = nextChannelId();
    c->spec.kind = ChannelSpec::Kind::Exec;
    c->spec.command = command;
    c->collect = true;
    c->cap = maxStdout;
    c->collected = reply;
    c->handle = ssh_channel_new(m_session.get());
    if (!c->handle) {
        reply.post(std::unexpected(sessionError(SshErrorKind::ChannelFailed)));
        return;
    }
    registerCallbacks(*c);
    m_channels.emplace(c->id, std::move(c));
}

void SshWorker::write(std::uint64_t id, QByteArray data, Pending<SshResult<void>> done)
{
    Channel *c = find(id);
    if (!c || c->eofReply || c->eofSent) {
        done.post(std::unexpected(SshError::make(SshErrorKind::Closed, QStringLiteral("The channel is closed."))));
        return;
    }
    if (data.isEmpty()) {
        done.post({});
        return;
    }
    c->writes.push_back({std::move(data), 0, done});
}

void SshWorker::sendEof(std::uint64_t id, Pending<SshResult<void>> done)
{
    Channel *c = find(id);
    if (!c) {
        done.post(std::unexpected(SshError::make(SshErrorKind::Closed, QStringLiteral("The channel is closed."))));
        return;
    }
    if (c->eofReply || c->eofSent) {
        done.post({});
        return;
    }
    c->eofReply = done;
}

void SshWorker::changeWindowSize(std::uint64_t id, int columns, int rows)
{
    Channel *c = find(id);
    if (c && c->step == Channel::Step::Ready && !c->remoteClosed)
        ssh_channel_change_pty_size(c->handle, columns, rows);
}

void SshWorker::closeChannel(std::uint64_t id)
{
    if (Channel *c = find(id))
        c->closeWanted = true;
}

int SshWorker::step(Channel &c)
{
    const ChannelSpec &spec = c.spec;
    switch (c.step) {
    case Channel::Step::Open:
        if (spec.kind == ChannelSpec::Kind::DirectTcpip)
            return ssh_channel_open_forward(c.handle, spec.targetHost.constData(), spec.targetPort,
                                            spec.originHost.constData(), spec.originPort);
        return ssh_channel_open_session(c.handle);
    case Channel::Step::Pty:
        if (!spec.pty)
            return SSH_OK;
        return ssh_channel_request_pty_size(c.handle, spec.pty->term.constData(), spec.pty->columns, spec.pty->rows);
    case Channel::Step::Agent:
        return spec.agentForwarding ? ssh_channel_request_auth_agent(c.handle) : SSH_OK;
    case Channel::Step::Start:
        switch (spec.kind) {
        case ChannelSpec::Kind::Exec:
            // libssh copies the line on the first call; a repeated call only waits.
            return ssh_channel_request_exec(c.handle, commandForLoginShell(spec.command).constData());
        case ChannelSpec::Kind::Shell: return ssh_channel_request_shell(c.handle);
        case ChannelSpec::Kind::Subsystem: return ssh_channel_request_subsystem(c.handle, spec.command.constData());
        case ChannelSpec::Kind::DirectTcpip: return SSH_OK;
        }
        return SSH_OK;
    case Channel::Step::Ready:
        return SSH_OK;
    }
    return SSH_OK;
}

// Advances one channel as far as it goes without waiting; true when it is
// finished and can be dropped.
bool SshWorker::advance(Channel &c)
{
    if (c.closeWanted) {
        // An open already asked for is answered first: a confirmation that
        // came after the channel was freed would leave it open on the server
        // until the connection ends. Once answered, `finish` closes it.
        if (c.step == Channel::Step::Open && c.openSent && c.handle && m_session && ssh_is_connected(m_session.get())) {
            const int rc = step(c);
            if (rc == SSH_AGAIN)
                return false;
            if (rc == SSH_OK)
                c.step = Channel::Step::Pty;
        }
        finish(c, SshError::make(SshErrorKind::Closed, QStringLiteral("The channel is closed.")));
        return true;
    }
    while (c.step != Channel::Step::Ready) {
        const int rc = step(c);
        if (rc == SSH_AGAIN) {
            if (c.step == Channel::Step::Open)
                c.openSent = true;
            return false;
        }
        if (rc != SSH_OK) {
            SshError e = sessionError(SshErrorKind::ChannelFailed);
            if (c.step == Channel::Step::Open && c.spec.kind != ChannelSpec::Kind::DirectTcpip)
                e.kind = SshErrorKind::SessionChannelRefused;
            if (!ssh_is_connected(m_session.get()))
                e.kind = SshErrorKind::ConnectionLost;
            finish(c, e);
            return true;
        }
        c.step = Channel::Step(int(c.step) + 1);
    }
    if (!c.openAnswered) {
        c.openAnswered = true;
        if (!c.collect)
            c.opened.post({});
        // A collected command has no input: a command that reads it ends
        // instead of waiting for good.
        if (c.collect && !c.eofSent) {
            c.eofSent = true;
            ssh_channel_send_eof(c.handle);
        }
    }

    if (c.relayFd >= 0) {
        if (std::optional<SshError> failed = relay(c)) {
            finish(c, std::move(failed));
            return true;
        }
    }

    while (!c.writes.empty() && !c.remoteClosed) {
        Channel::Write &w = c.writes.front();
        const qsizetype left = w.data.size() - w.offset;
        const int n = ssh_channel_write(c.handle, w.data.constData() + w.offset, uint32_t(std::min<qsizetype>(left, 1 << 20)));
        if (n == SSH_ERROR) {
            const SshError e = sessionError(SshErrorKind::ChannelFailed);
            for (auto &pending : c.writes)
                if (pending.done)
                    pending.done->post(std::unexpected(e));
            c.writes.clear();
            break;
        }
        if (n <= 0)
            break; // the peer's window is full; its adjust wakes the loop
        w.offset += n;
        if (w.offset < w.data.size())
            break;
        if (w.done)
            w.done->post({});
        c.writes.pop_front();
    }
    if ((c.eofReply || c.localEof) && c.writes.empty() && !c.eofSent) {
        c.eofSent = true;
        if (!c.remoteClosed)
            ssh_channel_send_eof(c.handle);
        if (c.eofReply)
            c.eofReply->post({});
        c.eofReply.reset();
    }

    if (c.throttled)
        drainThrottled(c);
    if (!c.throttled && !c.spec.terminal && c.windowTaken >= qint64(kWindow / 2) && !c.remoteEof
        && !c.remoteClosed) {
        // libssh widens the window to what a read asks for. The read does not
        // wait: it only handles packets that have already arrived, whose data
        // reaches onData; what it returns came in while we were throttled.
        c.windowTaken = 0;
        thread_local std::unique_ptr<char[]> spill(new char[kWindow]);
        const int n = ssh_channel_read_timeout(c.handle, spill.get(), kWindow, 0, 0);
        if (n > 0 && c.state)
            c.state->push({QByteArray(spill.get(), n), false});
        else if (n > 0 && c.collect)
            c.out.append(spill.get(), n);
    }
    if (c.tooLarge) {
        finish(c, SshError::make(SshErrorKind::TooLarge, QStringLiteral("The command's output is too large.")));
        return true;
    }
    // A TCP stream, an agent channel or a subsystem ends its output at the
    // peer's EOF and stays open for our input (half-close). A command's
    // output ends at the close, which comes after its exit status.
    const bool endsAtEof = c.spec.kind == ChannelSpec::Kind::DirectTcpip || c.spec.kind == ChannelSpec::Kind::Subsystem
        || c.incoming;
    const bool relayFlushed = c.relayFd < 0 || c.state->queuedBytes() == 0;
    if (endsAtEof && c.remoteEof && !c.throttled && !c.outputEnded && c.state && relayFlushed) {
        c.outputEnded = true;
        if (c.relayFd >= 0)
            ::shutdown(c.relayFd, SHUT_WR); // the local client sees the end of the data, and may still send
        else
            c.state->finish(std::nullopt, c.exitStatus);
    }
    // A relay ends once both directions have, or the peer has closed and
    // everything it sent has been handed on.
    if ((c.remoteClosed && !c.throttled && relayFlushed) || (c.relayFd >= 0 && c.outputEnded && c.eofSent)) {
        finish(c, std::nullopt);
        return true;
    }
    if (c.relayFd >= 0) {
        short events = 0;
        if (!c.relayReadable && !c.localEof && !c.eofSent && c.writes.empty())
            events |= POLLIN;
        if (c.relayBlocked)
            events |= POLLOUT;
        watchRelay(c, events);
    }
    return false;
}

// Hands a relayed channel's data on to its local socket and takes what the
// local side sent for the channel, as far as both go without waiting; the
// failure when the local side has gone.
std::optional<SshError> SshWorker::relay(Channel &c)
{
    if (std::optional<SshError> failed = sendRelayed(c))
        return failed;
    if (!c.relayReadable || c.localEof || c.eofSent || !c.writes.empty() || c.remoteClosed)
        return std::nullopt;
    thread_local std::unique_ptr<char[]> piece(new char[kRelayReadPiece]);
    for (;;) {
        const ssize_t n = ::recv(c.relayFd, piece.get(), size_t(kRelayReadPiece), MSG_DONTWAIT);
        if (n > 0) {
            c.writes.push_back({QByteArray(piece.get(), n), 0, std::nullopt});
            return std::nullopt;
        }
        if (n == 0) {
            c.localEof = true; // end-of-file on the channel once the writes before it are out
            return std::nullopt;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            c.relayReadable = false;
            return std::nullopt;
        }
        return SshError::io(errno);
    }
}

std::optional<SshError> SshWorker::sendRelayed(Channel &c)
{
    detail::ChannelState &s = *c.state;
    std::lock_guard lock(s.mutex);
    while (!s.chunks.empty() && !c.relayBlocked) {
        const ChannelChunk &front = s.chunks.front();
        const qsizetype left = front.data.size() - s.frontTaken;
        // A TCP stream has no standard error; anything there is dropped.
        const ssize_t n = front.isStderr
            ? ssize_t(left)
            : ::send(c.relayFd, front.data.constData() + s.frontTaken, size_t(left), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c.relayBlocked = true;
                break;
            }
            return SshError::io(errno);
        }
        s.frontTaken += n;
        s.queued -= n;
        if (s.frontTaken == front.data.size()) {
            s.chunks.pop_front();
            s.frontTaken = 0;
        }
    }
    return std::nullopt;
}

bool SshWorker::relayHasWork(const Channel &c) const
{
    if (c.relayFd < 0 || c.step != Channel::Step::Ready)
        return false;
    const bool canRead = c.relayReadable && !c.localEof && !c.eofSent && c.writes.empty() && !c.remoteClosed;
    return canRead || (!c.relayBlocked && c.state->queuedBytes() > 0);
}

void SshWorker::watchRelay(Channel &c, short events)
{
    if (events == c.relayEvents || !m_event)
        return;
    if (c.relayEvents)
        ssh_event_remove_fd(m_event.get(), c.relayFd);
    if (events)
        ssh_event_add_fd(m_event.get(), c.relayFd, events, &SshWorker::onRelayFd, &c);
    c.relayEvents = events;
}

bool SshWorker::everyReaderBehind() const
{
    // (libssh's SSH_WRITE_PENDING says little: it stays set after its
    // output has gone as long as the socket also has input.)
    if (m_channels.empty())
        return false;
    for (const auto &[id, c] : m_channels)
        if (!c->state || c->relayFd >= 0 || !c->throttled || c->step != Channel::Step::Ready || !c->writes.empty() || c->eofReply
            || c->closeWanted)
            return false;
    return true;
}

void SshWorker::drainThrottled(Channel &c)
{
    if (!c.state || c.state->queuedBytes() >= c.state->lowWater)
        return;
    // Unthrottle before reading: a packet that libssh handles inside the
    // reads below then reaches the callback with everything still buffered,
    // in order, instead of piling up behind a closed window.
    c.throttled = false;
    c.state->throttled.store(false);
    for (int isStderr = 0; isStderr <= 1; ++isStderr) {
        while (!c.throttled && c.handle) {
            if (c.state->queuedBytes() >= c.state->highWater) {
                c.state->throttled.store(true);
                c.throttled = true;
                return;
            }
            // After every read libssh widens the window again while it is
            // below half, whatever it still holds: reading part of what it
            // holds would let a peer that outruns the reader add a window's
            // worth with each read, without end. What it holds (at most the
            // window) is taken whole.
            const int held = ssh_channel_poll(c.handle, isStderr);
            if (held <= 0)
                break;
            QByteArray data(held, Qt::Uninitialized);
            const int n = ssh_channel_read_nonblocking(c.handle, data.data(), uint32_t(held), isStderr);
            if (n <= 0)
                break;
            data.truncate(n);
            c.windowTaken += n;
            c.state->push({std::move(data), isStderr != 0});
        }
    }
}

void SshWorker::finish(Channel &c, std::optional<SshError> failure)
{
    if (c.relayFd >= 0) {
        watchRelay(c, 0);
        c.relayFd = -1;
        c.state->closeRelay();
    }
    if (c.handle) {
        ssh_remove_channel_callbacks(c.handle, &c.callbacks);
        // Only a channel the server opened is closed: a close for one it
        // refused would carry no id of the server's and end its channel 0.
        const bool openedByServer = c.step != Channel::Step::Open;
        if (openedByServer && m_session && ssh_is_connected(m_session.get()))
            ssh_channel_close(c.handle);
        ssh_channel_free(c.handle);
        c.handle = nullptr;
    }
    const SshError closed = failure ? *failure
                                    : SshError::make(SshErrorKind::Closed, QStringLiteral("The channel is closed."));
    for (auto &w : c.writes)
        if (w.done)
            w.done->post(std::unexpected(closed));
    c.writes.clear();
    if (c.eofReply)
        c.eofReply->post(failure ? SshResult<void>(std::unexpected(*failure)) : SshResult<void>{});
    c.eofReply.reset();
    if (!c.openAnswered) {
        c.openAnswered = true;
        if (!c.collect)
            c.opened.post(std::unexpected(closed));
    }
    if (c.collected) {
        if (failure)
            c.collected->post(std::unexpected(*failure));
        else
            c.collected->post(ExecOutput{std::move(c.out), std::move(c.err), c.exitStatus.value_or(-1)});
        c.collected.reset();
    }
    if (c.state)
        c.state->finish(failure, c.exitStatus);
}

// ---------------------------------------------------------------- callbacks

int SshWorker::onData(ssh_session, ssh_channel, void *data, uint32_t len, int isStderr, void *user)
{
    auto &c = *static_cast<Channel *>(user);
    if (c.collect) {
        c.windowTaken += len;
        if (c.tooLarge)
            return int(len);
        if (isStderr) {
            const qsizetype room = kCollectedStderrLimit - c.err.size();
            if (room > 0)
                c.err.append(static_cast<const char *>(data), std::min<qsizetype>(room, len));
            return int(len);
        }
        c.out.append(static_cast<const char *>(data), len);
        if (c.out.size() > c.cap)
            c.tooLarge = true;
        return int(len);
    }
    if (!c.state)
        return int(len);
    if (c.throttled)
        return 0; // libssh keeps it; the window stays closed until we drain
    if (c.state->queuedBytes() >= c.state->highWater) {
        // Flag first, then look again: the reader either sees the flag and
        // wakes us, or has already made room.
        c.state->throttled.store(true);
        if (c.state->queuedBytes() >= c.state->highWater) {
            c.throttled = true;
            return 0;
        }
        c.state->throttled.store(false);
    }
    c.windowTaken += len;
    qsizetype handed = 0;
    if (c.relayFd >= 0 && !isStderr && !c.relayBlocked && c.state->queuedBytes() == 0) {
        // Straight on to the relay's socket while nothing waits before it;
        // what it does not take now (or an error, found again) queues.
        const ssize_t n = ::send(c.relayFd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            handed = n;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            c.relayBlocked = true;
    }
    if (handed < qsizetype(len)) {
        c.state->append(static_cast<const char *>(data) + handed, qsizetype(len) - handed, isStderr != 0);
        c.wakeOwed = true;
    }
    return int(len);
}

void SshWorker::onClose(ssh_session, ssh_channel, void *user)
{
    static_cast<Channel *>(user)->remoteClosed = true;
}

void SshWorker::onEof(ssh_session, ssh_channel, void *user)
{
    static_cast<Channel *>(user)->remoteEof = true;
}

void SshWorker::onExitStatus(ssh_session, ssh_channel, int status, void *user)
{
    static_cast<Channel *>(user)->exitStatus = status;
}

void SshWorker::onExitSignal(ssh_session, ssh_channel, const char *signal, int, const char *, const char *, void *user)
{
    // The shell's convention: 128 plus the signal's number.
    if (const int n = signalNumber(signal))
        static_cast<Channel *>(user)->exitStatus = 128 + n;
}

ssh_channel SshWorker::onAgentChannel(ssh_session, void *user)
{
    return static_cast<SshWorker *>(user)->acceptAgentChannel();
}

ssh_channel SshWorker::acceptAgentChannel()
{
    std::shared_ptr<AgentHandler> handler;
    {
        std::lock_guard lock(m_handlerMutex);
        handler = m_agentHandler;
    }
    if (!handler)
        return nullptr;
    auto c = std::make_unique<Channel>();
    c->worker = this;
    c->id = nextChannelId();
    c->handle = ssh_channel_new(m_session.get());
    if (!c->handle)
        return nullptr;
    c->step = Channel::Step::Ready;
    c->openAnswered = true;
    c->incoming = true;
    c->state = std::make_shared<detail::ChannelState>();
    c->state->id = c->id;
    c->state->worker = weak_from_this();
    registerCallbacks(*c);
    ssh_channel handle = c->handle;
    auto state = c->state;
    m_arrived.push_back(std::move(c));
    postToMain([handler, state] { (*handler)(std::make_shared<SshChannel>(state)); });
    return handle;
}

} // namespace kestrow::ssh
