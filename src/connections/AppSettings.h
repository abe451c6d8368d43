#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace kestrow {

class UserDefaults;

// The process-wide preferences, each persisted under a user-defaults key of its
// own and written back as soon as it is assigned.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(int fileViewerSizeLimitMB READ fileViewerSizeLimitMB WRITE setFileViewerSizeLimitMB NOTIFY fileViewerSizeLimitMBChanged)
    Q_PROPERTY(int webPreviewCacheLimitMB READ webPreviewCacheLimitMB WRITE setWebPreviewCacheLimitMB NOTIFY webPreviewCacheLimitMBChanged)
    Q_PROPERTY(bool useMetalRenderer READ useMetalRenderer WRITE setUseMetalRenderer NOTIFY useMetalRendererChanged)
    Q_PROPERTY(QString metalError READ metalErrorText NOTIFY metalErrorChanged)
    Q_PROPERTY(QString terminalPaletteDark READ terminalPaletteDark WRITE setTerminalPaletteDark NOTIFY terminalPaletteDarkChanged)
    Q_PROPERTY(QString terminalPaletteLight READ terminalPaletteLight WRITE setTerminalPaletteLight NOTIFY terminalPaletteLightChanged)
    Q_PROPERTY(bool agentNotifications READ agentNotifications WRITE setAgentNotifications NOTIFY agentNotificationsChanged)
    Q_PROPERTY(bool agentNotifyBlocked READ agentNotifyBlocked WRITE setAgentNotifyBlocked NOTIFY agentNotifyBlockedChanged)
    Q_PROPERTY(bool agentNotifyFinished READ agentNotifyFinished WRITE setAgentNotifyFinished NOTIFY agentNotifyFinishedChanged)
    Q_PROPERTY(QString agentSocketPath READ agentSocketPath WRITE setAgentSocketPath NOTIFY agentSocketPathChanged)
public:
    // The one instance, over the standard user defaults; made on first use.
    static AppSettings &shared();

    // An instance over the given store (tests). The stored file-viewer limit
    // takes over from 100 once the event loop has run.
    explicit AppSettings(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    ~AppSettings() override;

    int fileViewerSizeLimitMB() const { return m_fileViewerSizeLimitMB; }
    int webPreviewCacheLimitMB() const { return m_webPreviewCacheLimitMB; }
    bool useMetalRenderer() const { return m_useMetalRenderer; }
    std::optional<QString> metalError() const { return m_metalError; }
    QString metalErrorText() const { return m_metalError.value_or(QString()); }
    QString terminalPaletteDark() const { return m_terminalPaletteDark; }
    QString terminalPaletteLight() const { return m_terminalPaletteLight; }
    bool agentNotifications() const { return m_agentNotifications; }
    bool agentNotifyBlocked() const { return m_agentNotifyBlocked; }
    bool agentNotifyFinished() const { return m_agentNotifyFinished; }
    QString agentSocketPath() const { return m_agentSocketPath; }

    void setFileViewerSizeLimitMB(int megabytes);
    void setWebPreviewCacheLimitMB(int megabytes);
    void setUseMetalRenderer(bool on);
    void setTerminalPaletteDark(const QString &id);
    void setTerminalPaletteLight(const QString &id);
    void setAgentNotifications(bool on);
    void setAgentNotifyBlocked(bool on);
    void setAgentNotifyFinished(bool on);
    void setAgentSocketPath(const QString &path);

    // The accelerated renderer failed: remember why and switch it off.
    void reportMetalFailure(const QString &errorDescription);

signals:
    void fileViewerSizeLimitMBChanged();
    void webPreviewCacheLimitMBChanged();
    void useMetalRendererChanged();
    void metalErrorChanged();
    void terminalPaletteDarkChanged();
    void terminalPaletteLightChanged();
    void agentNotificationsChanged();
    void agentNotifyBlockedChanged();
    void agentNotifyFinishedChanged();
    void agentSocketPathChanged();

private:
    void loadFileViewerLimit();
    void setMetalError(std::optional<QString> error);

    std::shared_ptr<UserDefaults> m_defaults;
    std::optional<QString> m_metalError;
    int m_fileViewerSizeLimitMB = 100;
    int m_webPreviewCacheLimitMB = 200;
    bool m_useMetalRenderer = false;
    QString m_terminalPaletteDark;
    QString m_terminalPaletteLight;
    bool m_agentNotifications = true;
    bool m_agentNotifyBlocked = true;
    bool m_agentNotifyFinished = true;
    QString m_agentSocketPath;
};

} // namespace kestrow
