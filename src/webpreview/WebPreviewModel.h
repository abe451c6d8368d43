#pragma once

#include "files/FileRecords.h"
#include "quorl/session/QuorlSessionServices.h"
#include "quorl/session/WebPreviewMemory.h"
#include "webpreview/PortForward.h"
#include "webpreview/ServerDetection.h"
#include "webpreview/WebPreviewTab.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow::files {
class RemoteFileService;
}

namespace kestrow::webpreview {

class RemoteServerService;

// The web preview of one workspace: while shown, scans the host every 5 s for
// servers listening under the workspace folder, opens an endpoint for each
// that answers HTTP and keeps one tab per server, by port. Main thread;
// `changed` after every change of a published field.
//
// Once closed it opens nothing: every step of a scan checks the flag after
// its wait, and endpoints that arrive late are closed at once.
class WebPreviewModel final : public QObject, public WorkspaceWebPreview {
    Q_OBJECT
public:
    struct Parts {
        QString workspaceId;
        // The folder of a directory: git root or the directory itself.
        std::function<QCoro::Task<Result<files::FileViewerMode>>(QString)> resolveFolder;
        std::shared_ptr<RemoteServerService> servers;
        QString hostKey;
        DirectoryProvider cwdProvider;
        std::function<std::optional<WebPreviewMemory>()> readMemory;
        std::function<void(const WebPreviewMemory &)> writeMemory;
        std::function<qint64()> cacheLimitBytes; // default: the setting × 1,048,576
    };
    struct Opened {
        DetectedServer server;
        std::shared_ptr<PreviewEndpoint> forward;
    };

    explicit WebPreviewModel(Parts parts, QObject *parent = nullptr);
    ~WebPreviewModel() override;

    const QString &workspaceId() const { return m_parts.workspaceId; }
    const std::optional<QString> &root() const { return m_root; }
    // In ascending order of port.
    const QList<WebPreviewTab *> &tabs() const { return m_tabs; }
    std::optional<int> selectedPort() const { return m_selectedPort; }
    void setSelectedPort(std::optional<int> port);
    bool isScanning() const { return m_isScanning; }
    const std::optional<QDateTime> &lastScan() const { return m_lastScan; }
    const std::optional<QString> &error() const { return m_error; }
    bool hasScanned() const { return m_hasScanned; }
    bool userPickedTab = false;
    bool isVisible() const { return m_isVisible; }
    bool isClosed() const { return m_closed; }

    void setVisible(bool visible);
    void rescan();
    WebPreviewTab *selectedTab() const;
    void rememberSelection();
    void rememberPagePath(const QString &path, int port);
    void close() override;
    // Resolves once the running scan (if any) has ended.
    QCoro::Task<> scanFinished();

    // The sentences of the model.
    static QString unknownDirectoryText();
    static QString unsupportedText();

    // How each tab's links leave the preview (tests put a spy here).
    void setOpener(UrlOpener opener) { m_opener = std::move(opener); }

Q_SIGNALS:
    void changed();
    void scanEnded();

private:
    void startScan();
    static QCoro::Task<void> scan(QPointer<WebPreviewModel> self, std::optional<QString> directory);
    QCoro::Task<> closeAllTabs();
    static QCoro::Task<QList<Opened>> openServers(QPointer<WebPreviewModel> self, QList<DetectedServer> servers);
    static QCoro::Task<std::optional<Opened>> openOne(QPointer<WebPreviewModel> model,
                                                      std::shared_ptr<RemoteServerService> servers,
                                                      DetectedServer server);
    WebPreviewTab *newTab(const Opened &opened);
    void reconcileSelection(const QList<int> &removedPorts);
    std::optional<WebPreviewMemory> readMemory() const;
    void finishScan();

    Parts m_parts;
    std::optional<QString> m_root;
    QList<WebPreviewTab *> m_tabs;
    std::optional<int> m_selectedPort;
    bool m_isScanning = false;
    std::optional<QDateTime> m_lastScan;
    std::optional<QString> m_error;
    bool m_hasScanned = false;
    bool m_isVisible = false;
    bool m_scanRunning = false;
    bool m_closed = false;
    QTimer m_loop;
    UrlOpener m_opener;
};

} // namespace kestrow::webpreview
