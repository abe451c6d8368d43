#include "terminal/SystemAppearanceReporter.h"

#include "platform/PortalSettings.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QFileInfo>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <memory>

namespace kestrow {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

std::optional<uint> schemeValue(const QVariant &value)
{
    bool ok = false;
    const uint v = unwrapPortalValue(value).toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}

bool paletteIsDark()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Window).lightness() < 128;
}

} // namespace

QPalette applicationPalette(bool dark)
{
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p = fusion ? fusion->standardPalette() : QPalette();
    if (!dark)
        return p;
    const QColor window(45, 45, 48), base(30, 30, 32), button(58, 58, 62), text(230, 230, 230);
    const QColor disabled(128, 128, 132);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 155));
    p.setColor(QPalette::Light, button.lighter(140));
    p.setColor(QPalette::Midlight, button.lighter(115));
    p.setColor(QPalette::Mid, button.darker(120));
    p.setColor(QPalette::Dark, button.darker(160));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(100, 170, 255));
    p.setColor(QPalette::LinkVisited, QColor(180, 140, 255));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    p.setColor(QPalette::Disabled, QPalette::Button, window);
    return p;
}

SystemAppearanceReporter::SystemAppearanceReporter(TerminalAppearance *appearance, QObject *parent)
    : SystemAppearanceReporter(advertisedSessionBus(), appearance, parent)
{
}

SystemAppearanceReporter::SystemAppearanceReporter(QDBusConnection bus, TerminalAppearance *appearance,
                                                   QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_appearance(appearance ? appearance : &TerminalAppearance::shared())
{
    start();
}

void SystemAppearanceReporter::startShared()
{
    static SystemAppearanceReporter *reporter = [] {
        auto *r = new SystemAppearanceReporter(nullptr, qApp);
        r->setAppliesApplicationPalette(true);
        return r;
    }();
    Q_UNUSED(reporter);
}

void SystemAppearanceReporter::setAppliesApplicationPalette(bool on)
{
    m_appliesPalette = on;
    report();
}

void SystemAppearanceReporter::start()
{
    // The palette's lightness decides without a portal, and whenever the
    // portal has no preference.
    if (qApp)
        qApp->installEventFilter(this);
    if (!m_bus.isConnected()) {
        report();
        return;
    }
    if (!m_bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                       SLOT(onSettingChanged(QDBusMessage))))
        qWarning("Could not follow the appearance portal: %s", qPrintable(m_bus.lastError().message()));
    read(QStringLiteral("ReadOne"));
}

void SystemAppearanceReporter::read(const QString &method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call << kNamespace << kKey;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method](QDBusPendingCallWatcher *w) { onReadFinished(w, method); });
}

void SystemAppearanceReporter::onReadFinished(QDBusPendingCallWatcher *call, const QString &method)
{
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // Portals before version 2 only offer Read.
        if (method == QLatin1String("ReadOne")
            && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            read(QStringLiteral("Read"));
            return;
        }
        report();
        return;
    }
    // A change signalled while the read was on its way is newer; keep it.
    if (!m_portalValue)
        m_portalValue = schemeValue(reply.arguments().constFirst());
    report();
}

void SystemAppearanceReporter::onSettingChanged(const QDBusMessage &message)
{
    const QVariantList args = message.arguments();
    if (args.size() < 3 || args.at(0).toString() != kNamespace || args.at(1).toString() != kKey)
        return;
    m_portalValue = schemeValue(args.at(2));
    report();
}

bool SystemAppearanceReporter::eventFilter(QObject *watched, QEvent *event)
{
    // The filter on the application sees every event: test the type first.
    if (event->type() == QEvent::ApplicationPaletteChange && watched == qApp)
        report();
    return QObject::eventFilter(watched, event);
}

void SystemAppearanceReporter::report()
{
    if (!m_appearance)
        return;
    bool dark;
    if (m_portalValue == 1u)
        dark = true;
    else if (m_portalValue == 2u)
        dark = false;
    else
        dark = paletteIsDark();
    // Only a scheme the desktop states: without one the palette is the
    // desktop's own, and decided the scheme above. Set only when it differs,
    // as the change comes back here as an application palette change.
    if (m_appliesPalette && m_portalValue && (*m_portalValue == 1u || *m_portalValue == 2u) && qApp
        && paletteIsDark() != dark)
        QApplication::setPalette(applicationPalette(dark));
    m_appearance->setColorScheme(dark ? TerminalAppearance::ColorScheme::dark : TerminalAppearance::ColorScheme::light);
    Q_EMIT reported();
}

} // namespace kestrow
