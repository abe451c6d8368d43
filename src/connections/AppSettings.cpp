#include "connections/AppSettings.h"

#include "platform/UserDefaults.h"

#include <QPointer>

namespace kestrow {

namespace {

const QString kFileViewerLimit = QStringLiteral("fileViewerSizeLimitMB");
const QString kWebPreviewLimit = QStringLiteral("webPreviewCacheLimitMB");
const QString kUseMetal = QStringLiteral("useMetalRenderer");
const QString kPaletteDark = QStringLiteral("terminalPaletteDark");
const QString kPaletteLight = QStringLiteral("terminalPaletteLight");
const QString kAgentNotifications = QStringLiteral("agentNotifications");
const QString kAgentNotifyBlocked = QStringLiteral("agentNotifyBlocked");
const QString kAgentNotifyFinished = QStringLiteral("agentNotifyFinished");
const QString kAgentSocketPath = QStringLiteral("agentSocketPath");

// A switch that defaults to on: whatever is stored counts, read as a Boolean
// (a number is true when not zero; anything else is false).
bool storedSwitch(const UserDefaults &defaults, const QString &key)
{
    const QJsonValue v = defaults.value(key);
    if (v.isUndefined())
        return true;
    if (v.isBool())
        return v.toBool();
    if (v.isDouble())
        return v.toDouble() != 0;
    return false;
}

std::optional<int> storedLimit(const UserDefaults &defaults, const QString &key, int min, int max)
{
    const auto v = defaults.integerValue(key);
    if (v && *v >= min && *v <= max)
        return int(*v);
    return std::nullopt;
}

} // namespace

AppSettings &AppSettings::shared()
{
    // Lives until the process ends.
    static AppSettings *instance = new AppSettings(UserDefaults::standard());
    return *instance;
}

AppSettings::AppSettings(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults))
{
    m_webPreviewCacheLimitMB = storedLimit(*m_defaults, kWebPreviewLimit, 50, 1000).value_or(200);
    m_useMetalRenderer = m_defaults->boolValue(kUseMetal).value_or(false);
    m_terminalPaletteDark = m_defaults->stringValue(kPaletteDark).value_or(QStringLiteral("classic-dark"));
    m_terminalPaletteLight = m_defaults->stringValue(kPaletteLight).value_or(QStringLiteral("one-half-light"));
    m_agentNotifications = storedSwitch(*m_defaults, kAgentNotifications);
    m_agentNotifyBlocked = storedSwitch(*m_defaults, kAgentNotifyBlocked);
    m_agentNotifyFinished = storedSwitch(*m_defaults, kAgentNotifyFinished);
    m_agentSocketPath = m_defaults->stringValue(kAgentSocketPath).value_or(QString());
    // The file-viewer limit reads 100 until the event loop has run once, then
    // the stored value takes over.
    QMetaObject::invokeMethod(this, &AppSettings::loadFileViewerLimit, Qt::QueuedConnection);
}

AppSettings::~AppSettings() = default;

void AppSettings::loadFileViewerLimit()
{
    if (auto stored = storedLimit(*m_defaults, kFileViewerLimit, 1, 1000))
        setFileViewerSizeLimitMB(*stored);
}

void AppSettings::setFileViewerSizeLimitMB(int megabytes)
{
    const bool changed = megabytes != m_fileViewerSizeLimitMB;
    m_fileViewerSizeLimitMB = megabytes;
    m_defaults->setValue(kFileViewerLimit, megabytes);
    if (changed)
        emit fileViewerSizeLimitMBChanged();
}

void AppSettings::setWebPreviewCacheLimitMB(int megabytes)
{
    const bool changed = megabytes != m_webPreviewCacheLimitMB;
    m_webPreviewCacheLimitMB = megabytes;
    m_defaults->setValue(kWebPreviewLimit, megabytes);
    if (changed)
        emit webPreviewCacheLimitMBChanged();
}

void AppSettings::setUseMetalRenderer(bool on)
{
    if (on == m_useMetalRenderer)
        return;
    m_useMetalRenderer = on;
    m_defaults->setValue(kUseMetal, on);
    emit useMetalRendererChanged();
    // Switching the renderer on again clears its last failure.
    if (on)
        setMetalError(std::nullopt);
}

void AppSettings::reportMetalFailure(const QString &errorDescription)
{
    setMetalError(QStringLiteral("GPU rendering is unavailable: ") + errorDescription);
    setUseMetalRenderer(false);
}

void AppSettings::setMetalError(std::optional<QString> error)
{
    if (error == m_metalError)
        return;
    m_metalError = std::move(error);
    emit metalErrorChanged();
}

void AppSettings::setTerminalPaletteDark(const QString &id)
{
    const bool changed = id != m_terminalPaletteDark;
    m_terminalPaletteDark = id;
    m_defaults->setValue(kPaletteDark, id);
    if (changed)
        emit terminalPaletteDarkChanged();
}

void AppSettings::setTerminalPaletteLight(const QString &id)
{
    const bool changed = id != m_terminalPaletteLight;
    m_terminalPaletteLight = id;
    m_defaults->setValue(kPaletteLight, id);
    if (changed)
        emit terminalPaletteLightChanged();
}

void AppSettings::setAgentNotifications(bool on)
{
    const bool changed = on != m_agentNotifications;
    m_agentNotifications = on;
    m_defaults->setValue(kAgentNotifications, on);
    if (changed)
        emit agentNotificationsChanged();
}

void AppSettings::setAgentNotifyBlocked(bool on)
{
    const bool changed = on != m_agentNotifyBlocked;
    m_agentNotifyBlocked = on;
    m_defaults->setValue(kAgentNotifyBlocked, on);
    if (changed)
        emit agentNotifyBlockedChanged();
}

void AppSettings::setAgentNotifyFinished(bool on)
{
    const bool changed = on != m_agentNotifyFinished;
    m_agentNotifyFinished = on;
    m_defaults->setValue(kAgentNotifyFinished, on);
    if (changed)
        emit agentNotifyFinishedChanged();
}

void AppSettings::setAgentSocketPath(const QString &path)
{
    const bool changed = path != m_agentSocketPath;
    m_agentSocketPath = path;
    m_defaults->setValue(kAgentSocketPath, path);
    if (changed)
        emit agentSocketPathChanged();
}

} // namespace kestrow
