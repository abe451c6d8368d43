#include "app/PlaceholderWindows.h"

#include "core/BuildInfo.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrow {

namespace {

// Both are windows of their own, and assistive technology is told so (a plain
// top-level widget reads as an unnamed filler).
QAccessibleInterface *windowFactory(const QString &key, QObject *object)
{
    if ((key == QLatin1String("kestrow::AboutWindow") || key == QLatin1String("kestrow::SettingsWindow"))
        && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

void installWindowAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(windowFactory);
        return true;
    }();
    (void)installed;
}

} // namespace

AboutWindow::AboutWindow(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    installWindowAccessibility();
    setObjectName(QStringLiteral("about.window"));
    setWindowTitle(tr("About Kestrow"));
    resize(480, 640);
    auto *layout = new QVBoxLayout(this);
    auto *name = new QLabel(QStringLiteral("Kestrow"), this);
    name->setObjectName(QStringLiteral("about.name"));
    QFont f = name->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    f.setBold(true);
    name->setFont(f);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    auto *version = new QLabel(tr("Version %1 (%2)")
                                   .arg(QString::fromLatin1(BuildInfo::kShortVersion),
                                        QString::fromLatin1(BuildInfo::kBuildNumber)),
                               this);
    version->setObjectName(QStringLiteral("about.version"));
    layout->addWidget(version, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

SettingsWindow::SettingsWindow(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    installWindowAccessibility();
    setObjectName(QStringLiteral("settings.window"));
    setWindowTitle(tr("Settings"));
    resize(560, 420);
    auto *layout = new QVBoxLayout(this);
    auto *note = new QLabel(tr("Settings"), this);
    note->setObjectName(QStringLiteral("settings.placeholder"));
    layout->addWidget(note, 0, Qt::AlignCenter);
}

} // namespace kestrow
