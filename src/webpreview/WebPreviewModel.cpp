#include "webpreview/WebPreviewModel.h"

#include "connections/AppSettings.h"
#include "webpreview/RemoteServerService.h"

#include <QCoroSignal>
#include <QHash>
#include <algorithm>

namespace kestrow::webpreview {

namespace {
constexpr auto kScanInterval = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr qsizetype kLongestPath = 2000;

// Closes endpoints one after the other without anyone waiting.
void closeDetached(QList<std::shared_ptr<PreviewEndpoint>> endpoints)
{
    [](QList<std::shared_ptr<PreviewEndpoint>> list) -> QCoro::Task<void> {
        for (const auto &e : list) {
            auto closing = e->close();
            co_await closing;
        }
    }(std::move(endpoints));
}

// Collects the openings of several servers as they finish.
class Gathering final : public QObject {
    Q_OBJECT
public:
    int pending = 0;
    QList<WebPreviewModel::Opened> results;
    void finishedOne()
    {
        if (--pending == 0)
            Q_EMIT allDone();
    }
Q_SIGNALS:
    void allDone();
};
} // namespace

QString WebPreviewModel::unknownDirectoryText()
{
    return QStringLiteral("The working directory of this workspace is unknown. Focus a pane and rescan.");
}

QString WebPreviewModel::unsupportedText()
{
    return QStringLiteral("Server detection is not supported on this host: it has neither /proc nor lsof.");
}

WebPreviewModel::WebPreviewModel(Parts parts, QObject *parent) : QObject(parent), m_parts(std::move(parts))
{
    if (!m_parts.cacheLimitBytes)
        m_parts.cacheLimitBytes = [] { return qint64(AppSettings::shared().webPreviewCacheLimitMB()) * 1048576; };
    m_loop.setInterval(kScanInterval);
    connect(&m_loop, &QTimer::timeout, this, [this] {
        if (!m_scanRunning)
            startScan();
    });
}

WebPreviewModel::~WebPreviewModel()
{
    close();
}

void WebPreviewModel::setSelectedPort(std::optional<int> port)
{
    if (port == m_selectedPort)
        return;
    m_selectedPort = port;
    Q_EMIT changed();
}

WebPreviewTab *WebPreviewModel::selectedTab() const
{
    if (!m_selectedPort)
        return nullptr;
    for (WebPreviewTab *t : m_tabs)
        if (t->id() == *m_selectedPort)
            return t;
    return nullptr;
}

void WebPreviewModel::setVisible(bool visible)
{
    if (visible == m_isVisible || m_closed)
        return;
    m_isVisible = visible;
    m_loop.stop();
    if (visible) {
        if (!m_scanRunning)
            startScan();
        m_loop.start();
    }
}

void WebPreviewModel::rescan()
{
    if (m_scanRunning || m_closed)
        return;
    startScan();
}

void WebPreviewModel::startScan()
{
    m_scanRunning = true;
    QPointer<WebPreviewModel> self(this);
    [](QPointer<WebPreviewModel> self) -> QCoro::Task<void> {
        auto provider = self->m_parts.cwdProvider;
        std::optional<QString> directory;
        if (provider) {
            auto asked = provider();
            directory = co_await asked;
        }
        if (!self)
            co_return;
        if (self->m_closed) {
            self->finishScan();
            co_return;
        }
        self->m_isScanning = true;
        Q_EMIT self->changed();
        auto running = scan(self, directory);
        co_await running;
    }(self);
}

void WebPreviewModel::finishScan()
{
    m_isScanning = false;
    m_lastScan = QDateTime::currentDateTime();
    m_hasScanned = true;
    m_scanRunning = false;
    Q_EMIT changed();
    Q_EMIT scanEnded();
}

QCoro::Task<> WebPreviewModel::scanFinished()
{
    QPointer<WebPreviewModel> self(this);
    if (self->m_scanRunning)
        co_await qCoro(self.data(), &WebPreviewModel::scanEnded);
}

std::optional<WebPreviewMemory> WebPreviewModel::readMemory() const
{
    return m_parts.readMemory ? m_parts.readMemory() : std::nullopt;
}

QCoro::Task<void> WebPreviewModel::scan(QPointer<WebPreviewModel> self, std::optional<QString> directory)
{
    // Every return goes through here; a closed model only ends its scan.
    struct Finish {
        QPointer<WebPreviewModel> model;
        ~Finish()
        {
            if (model)
                model->finishScan();
        }
    } finish{self};

    if (!directory) {
        self->m_error = unknownDirectoryText();
        co_return;
    }
    auto resolve = self->m_parts.resolveFolder;
    auto resolving = resolve(*directory);
    auto mode = co_await resolving;
    if (!self || self->m_closed)
        co_return;
    if (!mode) {
        self->m_error = mode.error().message;
        co_return;
    }
    if (mode->kind == files::FileViewerMode::Case::unavailable) {
        self->m_error = mode->reason;
        co_return;
    }
    const QString folder = mode->root;
    if (!self->m_root || *self->m_root != folder) {
        auto closing = self->closeAllTabs();
        co_await closing;
        if (!self || self->m_closed)
            co_return;
        self->m_root = folder;
        Q_EMIT self->changed();
    }

    auto servers = self->m_parts.servers;
    auto detecting = servers->detect(*self->m_root);
    auto detection = co_await detecting;
    if (!self || self->m_closed)
        co_return;
    if (!detection) {
        self->m_error = detection.error().message;
        co_return;
    }
    if (detection->unsupported) {
        self->m_error = unsupportedText();
        auto closing = self->closeAllTabs();
        co_await closing;
        co_return;
    }
    self->m_error.reset();
    QHash<int, DetectedServer> byPort;
    for (const DetectedServer &s : detection->servers)
        if (!byPort.contains(s.port))
            byPort.insert(s.port, s);

    const QList<WebPreviewTab *> previous = self->m_tabs;
    QList<WebPreviewTab *> kept;
    QHash<int, WebPreviewTab *> dead;
    QList<WebPreviewTab *> dropped;
    QList<std::shared_ptr<PreviewEndpoint>> toClose;
    for (WebPreviewTab *tab : previous) {
        auto it = byPort.constFind(tab->id());
        if (it != byPort.constEnd()) {
            tab->missedScans = 0;
            tab->setServer(*it);
            if (tab->forward()->isAlive()) {
                kept.append(tab);
            } else {
                dead.insert(tab->id(), tab);
                toClose.append(tab->forward());
            }
        } else if (++tab->missedScans <= 1) {
            kept.append(tab);
        } else {
            toClose.append(tab->forward());
            tab->release();
            dropped.append(tab);
        }
    }
    for (const auto &e : toClose) {
        auto closing = e->close();
        co_await closing;
    }
    if (!self || self->m_closed) {
        // The tabs are the closed model's to let go.
        co_return;
    }

    QList<DetectedServer> fresh;
    for (const DetectedServer &s : detection->servers) {
        const bool isKept = std::any_of(kept.begin(), kept.end(), [&](WebPreviewTab *t) { return t->id() == s.port; });
        if (!isKept && !std::any_of(fresh.begin(), fresh.end(), [&](const DetectedServer &f) { return f.port == s.port; }))
            fresh.append(s);
    }
    QList<Opened> opened;
    if (!fresh.isEmpty()) {
        auto opening = openServers(self, fresh);
        opened = co_await opening;
    }
    if (!self || self->m_closed) {
        QList<std::shared_ptr<PreviewEndpoint>> late;
        for (const Opened &o : opened)
            late.append(o.forward);
        closeDetached(late);
        co_return;
    }
    for (const Opened &o : opened) {
        if (WebPreviewTab *tab = dead.take(o.server.port)) {
            tab->replaceForward(o.forward);
            kept.append(tab);
        } else {
            kept.append(self->newTab(o));
        }
    }
    for (WebPreviewTab *tab : std::as_const(dead)) {
        tab->release();
        dropped.append(tab);
    }
    std::sort(kept.begin(), kept.end(), [](WebPreviewTab *a, WebPreviewTab *b) { return a->id() < b->id(); });
    QList<int> removed;
    for (WebPreviewTab *t : previous)
        if (!kept.contains(t))
            removed.append(t->id());
    self->m_tabs = kept;
    Q_EMIT self->changed();
    for (WebPreviewTab *t : dropped)
        t->deleteLater();
    self->reconcileSelection(removed);
}

QCoro::Task<QList<WebPreviewModel::Opened>> WebPreviewModel::openServers(QPointer<WebPreviewModel> self,
                                                                         QList<DetectedServer> servers)
{
    auto service = self->m_parts.servers;
    auto gathering = std::make_shared<Gathering>();
    gathering->pending = int(servers.size());
    for (const DetectedServer &server : servers) {
        [](QPointer<WebPreviewModel> model, std::shared_ptr<RemoteServerService> service, DetectedServer server,
           std::shared_ptr<Gathering> gathering) -> QCoro::Task<void> {
            auto opening = openOne(model, service, server);
            auto result = co_await opening;
            if (result)
                gathering->results.append(*result);
            gathering->finishedOne();
        }(self, service, server, gathering);
    }
    if (gathering->pending > 0)
        co_await qCoro(gathering.get(), &Gathering::allDone);
    QList<Opened> results = gathering->results;
    co_return results;
}

QCoro::Task<std::optional<WebPreviewModel::Opened>> WebPreviewModel::openOne(QPointer<WebPreviewModel> model,
                                                                             std::shared_ptr<RemoteServerService> servers,
                                                                             DetectedServer server)
{
    auto finding = servers->findWebHost(server, kProbeTimeout);
    const std::optional<QString> host = co_await finding;
    if (!host || !model || model->m_closed)
        co_return std::nullopt;
    if (servers->link().isLocal())
        co_return Opened{server, DirectEndpoint::create(*host, server.port)};
    auto client = servers->link().sshClient();
    if (!client)
        co_return std::nullopt;
    auto starting = PortForward::start(client, *host, server.port, server.port);
    auto forward = co_await starting;
    if (!forward)
        co_return std::nullopt;
    if (!model || model->m_closed) {
        // Too late: the workspace has gone meanwhile.
        closeDetached({*forward});
        co_return std::nullopt;
    }
    co_return Opened{server, *forward};
}

WebPreviewTab *WebPreviewModel::newTab(const Opened &opened)
{
    const auto memory = readMemory();
    std::optional<QString> path;
    if (memory) {
        auto it = memory->paths.constFind(QString::number(opened.server.port));
        if (it != memory->paths.constEnd())
            path = *it;
    }
    auto *tab = new WebPreviewTab(opened.server, opened.forward,
                                  WebPreviewCacheKey{m_parts.hostKey, m_root.value_or(QString()), opened.server.port},
                                  path, m_parts.cacheLimitBytes, this);
    if (m_opener)
        tab->setOpener(m_opener);
    QPointer<WebPreviewModel> self(this);
    const int port = opened.server.port;
    tab->rememberPath = [self, port](const QString &p) {
        if (self)
            self->rememberPagePath(p, port);
    };
    connect(tab, &WebPreviewTab::changed, this, &WebPreviewModel::changed);
    return tab;
}

void WebPreviewModel::reconcileSelection(const QList<int> &removedPorts)
{
    auto hasTab = [this](int port) {
        return std::any_of(m_tabs.begin(), m_tabs.end(), [port](WebPreviewTab *t) { return t->id() == port; });
    };
    const auto memory = readMemory();
    std::optional<int> next;
    if (!userPickedTab && memory && memory->selectedPort && hasTab(int(*memory->selectedPort))) {
        next = int(*memory->selectedPort);
    } else if (m_selectedPort && hasTab(*m_selectedPort)) {
        next = m_selectedPort;
    } else {
        bool decided = false;
        if (m_selectedPort && removedPorts.contains(*m_selectedPort) && !m_tabs.isEmpty()) {
            QList<int> ids;
            for (WebPreviewTab *t : m_tabs)
                ids.append(t->id());
            const int old = *m_selectedPort;
            auto higher = std::find_if(ids.begin(), ids.end(), [old](int p) { return p > old; });
            if (higher != ids.end())
                next = *higher;
            else
                next = ids.last();
            decided = true;
        }
        if (!decided)
            next = m_tabs.isEmpty() ? std::nullopt : std::optional<int>(m_tabs.first()->id());
    }
    setSelectedPort(next);
    rememberSelection();
}

void WebPreviewModel::rememberSelection()
{
    if (!m_selectedPort || !m_parts.writeMemory)
        return;
    const auto memory = readMemory();
    if (memory && memory->selectedPort == qint64(*m_selectedPort))
        return;
    WebPreviewMemory next;
    next.selectedPort = *m_selectedPort;
    if (memory)
        next.paths = memory->paths;
    m_parts.writeMemory(next);
}

void WebPreviewModel::rememberPagePath(const QString &pathIn, int port)
{
    if (!m_parts.writeMemory)
        return;
    // Dev servers put tokens into the query: it is never stored.
    QString path = pathIn;
    const qsizetype query = path.indexOf(QLatin1Char('?'));
    if (query >= 0) {
        const qsizetype fragment = path.indexOf(QLatin1Char('#'), query);
        path = path.left(query) + (fragment >= 0 ? path.mid(fragment) : QString());
    }
    WebPreviewMemory memory = readMemory().value_or(WebPreviewMemory{});
    const QString key = QString::number(port);
    if (memory.paths.value(key) == path && memory.paths.contains(key))
        return;
    if (path.size() > kLongestPath)
        return;
    memory.paths.insert(key, path);
    m_parts.writeMemory(memory);
}

QCoro::Task<> WebPreviewModel::closeAllTabs()
{
    QList<std::shared_ptr<PreviewEndpoint>> endpoints;
    const QList<WebPreviewTab *> tabs = m_tabs;
    for (WebPreviewTab *t : tabs) {
        endpoints.append(t->forward());
        t->release();
    }
    m_tabs.clear();
    m_selectedPort.reset();
    Q_EMIT changed();
    for (WebPreviewTab *t : tabs)
        t->deleteLater();
    for (const auto &e : endpoints) {
        auto closing = e->close();
        co_await closing;
    }
}

void WebPreviewModel::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_loop.stop();
    m_isVisible = false;
    QList<std::shared_ptr<PreviewEndpoint>> endpoints;
    const QList<WebPreviewTab *> tabs = m_tabs;
    for (WebPreviewTab *t : tabs) {
        endpoints.append(t->forward());
        t->release();
    }
    m_tabs.clear();
    m_selectedPort.reset();
    Q_EMIT changed();
    for (WebPreviewTab *t : tabs)
        t->deleteLater();
    closeDetached(endpoints);
}

} // namespace kestrow::webpreview

#include "WebPreviewModel.moc"
