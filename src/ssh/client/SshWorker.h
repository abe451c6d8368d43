#pragma once

// Private: the thread that owns one libssh session and all its channels.

#include "ssh/client/ChannelState.h"
#include "ssh/client/MainThread.h"
#include "ssh/client/SshError.h"
#include "ssh/client/SshTypes.h"
#include "ssh/client/TcpConnect.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace kestrow::ssh {

class SshChannel;

class SshWorker : public std::enable_shared_from_this<SshWorker> {
public:
    using AgentHandler = std::function<void(std::shared_ptr<SshChannel>)>;

    // Starts the thread; `connected` gets the outcome of connect, handshake,
    // host-key check and authentication.
    static std::shared_ptr<SshWorker> start(SshConnectOptions options, Resolver resolver,
                                            Pending<SshResult<void>> connected);
    ~SshWorker();

    // Thread-safe. A request runs on the worker thread; when the worker has
    // stopped (or stops before running it) `fail` runs instead, on the caller's
    // thread or the worker's.
    struct Request {
        std::function<void(SshWorker &)> run;
        std::function<void(const SshError &)> fail;
    };
    void post(Request request);
    void wake();
    void requestStop();
    bool isRunning() const { return !m_stopped.load(); }
    void setAgentHandler(AgentHandler handler);

    // Worker-thread operations, called from requests.
    void openChannel(const ChannelSpec &spec, std::shared_ptr<detail::ChannelState> state,
                     Pending<SshResult<void>> opened);
    void execCollect(const QByteArray &command, qint64 maxStdout, Pending<SshResult<ExecOutput>> reply);
    void write(std::uint64_t id, QByteArray data, Pending<SshResult<void>> done);
    void sendEof(std::uint64_t id, Pending<SshResult<void>> done);
    void changeWindowSize(std::uint64_t id, int columns, int rows);
    void closeChannel(std::uint64_t id);

    std::uint64_t nextChannelId() { return m_nextId.fetch_add(1); }

private:
    struct Channel;
    struct SessionDeleter {
        void operator()(ssh_session s) const;
    };
    struct EventDeleter {
        void operator()(ssh_event e) const { ssh_event_free(e); }
    };

    SshWorker(SshConnectOptions options, Resolver resolver);
    void run(Pending<SshResult<void>> connected);
    SshResult<void> establish();
    void forgetSecrets();
    SshResult<void> checkHostKey();
    SshResult<void> authenticate();
    SshResult<void> answerPasswordPrompt(const QByteArray &secret);
    SshResult<void> waitIo(const char *what);
    SshError sessionError(SshErrorKind kind) const;
    void loop();
    bool drainRequests(); // whether there were any
    bool advance(Channel &c);
    int step(Channel &c);
    void drainThrottled(Channel &c);
    std::optional<SshError> relay(Channel &c);
    std::optional<SshError> sendRelayed(Channel &c);
    bool relayHasWork(const Channel &c) const;
    void watchRelay(Channel &c, short events);
    bool everyReaderBehind() const;
    void finish(Channel &c, std::optional<SshError> failure);
    void teardown(const SshError &why);
    void closeSocket();
    Channel *find(std::uint64_t id);
    void registerCallbacks(Channel &c);
    ssh_channel acceptAgentChannel();

    static int onData(ssh_session, ssh_channel, void *data, uint32_t len, int isStderr, void *user);
    static void onClose(ssh_session, ssh_channel, void *user);
    static void onEof(ssh_session, ssh_channel, void *user);
    static void onExitStatus(ssh_session, ssh_channel, int status, void *user);
    static void onExitSignal(ssh_session, ssh_channel, const char *signal, int core, const char *msg,
                             const char *lang, void *user);
    static ssh_channel onAgentChannel(ssh_session, void *user);
    static int onEventFd(int fd, int revents, void *user);
    static int onRelayFd(int fd, int revents, void *user);

    SshConnectOptions m_options;
    Resolver m_resolver;
    std::chrono::steady_clock::time_point m_deadline;
    int m_eventFd = -1;
    // The connected socket handed to libssh, and its inode: libssh closes it
    // on some paths and not on others, so it is closed here only while the
    // number still names this socket.
    int m_socket = -1;
    dev_t m_socketDev = 0;
    ino_t m_socketIno = 0;

    std::mutex m_queueMutex;
    std::vector<Request> m_queue;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<std::uint64_t> m_nextId{1};

    std::mutex m_handlerMutex;
    std::shared_ptr<AgentHandler> m_agentHandler;

    // Worker thread only.
    std::unique_ptr<ssh_session_struct, SessionDeleter> m_session;
    std::unique_ptr<ssh_event_struct, EventDeleter> m_event;
    ssh_callbacks_struct m_sessionCallbacks{};
    std::map<std::uint64_t, std::unique_ptr<Channel>> m_channels;
    std::vector<std::unique_ptr<Channel>> m_arrived; // opened by callbacks during a pass
};

} // namespace kestrow::ssh
