#include "settings/SettingsWindow.h"

#include "webpreview/WebPreviewCache.h"

#include "connections/AppSettings.h"
#include "link/app/GosswayBindings.h"
#include "link/app/GosswayLog.h"
#include "link/app/GosswayRecords.h"
#include "link/exports/gossway.h"
#include "notify/AgentNotifyCoordinator.h"
#include "notify/NotificationSettingsSection.h"
#include "platform/PaletteRule.h"
#include "platform/UserDefaults.h"
#include "settings/GosswayCLISettings.h"
#include "settings/GosswayLogView.h"
#include "settings/PalettePicker.h"
#include "settings/SettingsSections.h"
#include "settings/SettingsWidgets.h"
#include "sync/CloudSync.h"
#include "sync/SyncSettingsSection.h"
#include "terminal/TerminalAppearance.h"
#include "webpreview/WebPreviewCache.h"

#include "servermode/MacServerController.h"
#include "servermode/MacServerStatus.h"
#include "servermode/MacServerView.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrow {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A stepper whose step depends on the value it shows.
class MegabyteSpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    void stepBy(int steps) override { setValue(settingsStep(value(), steps, minimum(), maximum())); }
};

std::optional<GosswayVersion> libraryVersion()
{
    gosswaySetUp();
    char *raw = gossway_version();
    if (!raw)
        return std::nullopt;
    const QString json = QString::fromUtf8(raw);
    gossway_free(raw);
    auto decoded = decodeGosswayJSON<GosswayVersion>(json);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace

int settingsStep(int value, int steps, int minimum, int maximum)
{
    int v = value;
    for (int i = 0; i < std::abs(steps); ++i) {
        const int step = v < 100 ? 10 : 50;
        v = std::clamp(steps > 0 ? v + step : v - step, minimum, maximum);
    }
    return v;
}

QString gosswayFooterText(const std::optional<GosswayVersion> &version)
{
    if (!version)
        return QStringLiteral("Gossway is not available on this platform.");
    return QStringLiteral("Powered by gossway ") + version->gossway + QStringLiteral(" (bridge ") + version->bridge
           + QStringLiteral(", ") + version->go
           + QStringLiteral("). Pick “Gossway” in a new connection, or paste a connection block there.");
}

SettingsServices SettingsServices::standard()
{
    SettingsServices s;
    s.settings = &AppSettings::shared();
    s.defaults = UserDefaults::standard();
    s.appearance = &TerminalAppearance::shared();
    s.log = &GosswayLog::shared();
    s.cloud = &CloudSync::shared();
    s.notify = &AgentNotifyCoordinator::shared();
    s.sshKeys = [](QWidget *parent) { return makeSshKeysSection(parent); };
    s.gosswayKeys = [](QWidget *parent) { return makeGosswayKeysSection(parent); };
    s.serverModeSummary = [](const CloudSync &cloud) {
        return MacServerStatus::of(MacServerController::shared()).summary(cloud.isEnabled());
    };
    s.serverModePanel = [](QWidget *parent) -> QWidget * { return new MacServerView(false, parent); };
    s.setVerbose = [](int on) {
        gosswaySetUp();
        gossway_set_verbose(on);
    };
    s.applyRelaySettings = [](const UserDefaults &defaults) {
        gosswaySetUp();
        gosswayApplyRelaySettings(defaults);
    };
    s.webCacheTotal = [](std::function<void(qint64)> done) {
        QCoro::connect(webpreview::WebPreviewCacheRegistry::shared().totalBytes(), qApp,
                       [done = std::move(done)](qint64 bytes) { done(bytes); });
    };
    s.webCacheClearAll = [](std::function<void()> done) {
        QCoro::connect(webpreview::WebPreviewCacheRegistry::shared().clearAll(), qApp,
                       [done = std::move(done)](qint64) { done(); });
    };
    s.version = libraryVersion;
    // A Flatpak sandbox cannot hand its agent socket path to the host.
    s.sandboxed = qEnvironmentVariableIsSet("FLATPAK_ID");
    return s;
}

SettingsWindow::SettingsWindow(SettingsServices services, QWidget *parent)
    : QWidget(parent, Qt::Window), m_services(std::move(services))
{
    installWindowAccessibility();
    setObjectName(QStringLiteral("settings.window"));
    setWindowTitle(tr("Settings"));
    setAccessibleName(tr("Settings"));
    setMinimumSize(540, 480);
    resize(600, 620);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);

    m_scroll = new QScrollArea(m_stack);
    m_scroll->setObjectName(QStringLiteral("settings.form"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes from control to control; the form itself takes no focus.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_form = new QWidget(m_scroll);
    auto *column = new QVBoxLayout(m_form);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(18);
    column->addWidget(makeSecurity());
    if (m_services.cloud) {
        SyncSectionServerMode server;
        server.summary = m_services.serverModeSummary;
        // Server Mode has no section of its own: this row pushes its panel.
        server.open = [this] {
            if (m_services.serverModePanel)
                push(tr("Server Mode"), m_services.serverModePanel(this));
        };
        auto *sync = new SyncSettingsSection(*m_services.cloud, std::move(server), m_form);
        sync->setObjectName(QStringLiteral("settings.section.sync"));
        column->addWidget(sync);
    }
    column->addWidget(makeGossway());
    column->addWidget(makeTerminal());
    if (m_services.notify && m_services.settings) {
        auto *notify = new NotificationSettingsSection(*m_services.settings, *m_services.notify, m_form);
        notify->setObjectName(QStringLiteral("settings.section.notifications"));
        column->addWidget(notify);
    }
    column->addWidget(makeFileViewer());
    column->addWidget(makeWebPreview());
    column->addStretch();
    m_scroll->setWidget(m_form);
    m_stack->addWidget(m_scroll);

    // A control reached with Tab scrolls into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && m_stack->currentWidget() == m_scroll && m_form->isAncestorOf(now))
            m_scroll->ensureWidgetVisible(now, 20, 40);
    });
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape goes back from a sub-page, and closes the window from the form,
    // as the desktop's own settings windows do; Ctrl+W always closes it.
    connect(escape, &QShortcut::activated, this, [this] {
        if (depth() > 0)
            back();
        else
            close();
    });
    auto *closeKeys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(closeKeys, &QShortcut::activated, this, &QWidget::close);
    auto *altLeft = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Left), this);
    connect(altLeft, &QShortcut::activated, this, &SettingsWindow::back);
}

SettingsWindow::~SettingsWindow() = default;

QWidget *SettingsWindow::linkButton(const QString &text, const QString &iconName, const QString &id)
{
    auto *button = new QPushButton(QIcon::fromTheme(iconName), text);
    button->setObjectName(id);
    button->setFlat(true);
    button->setAccessibleName(text);
    button->setAccessibleDescription(tr("Opens a page"));
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 4px 2px; }"));
    restyleOnPaletteChange(button);
    // A chevron on the right says it opens a page.
    auto *row = new QHBoxLayout(button);
    row->setContentsMargins(0, 0, 6, 0);
    row->addStretch();
    auto *chevron = plainLabel(QStringLiteral("›"), button);
    chevron->setForegroundRole(QPalette::PlaceholderText);
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(chevron);
    return button;
}

QWidget *SettingsWindow::makeSecurity()
{
    auto *group = new SettingsGroup(tr("Security"), m_form);
    group->setObjectName(QStringLiteral("settings.section.security"));
    auto *ssh = static_cast<QPushButton *>(linkButton(tr("SSH Keys"), QStringLiteral("dialog-password"),
                                                      QStringLiteral("settings.sshKeys")));
    connect(ssh, &QPushButton::clicked, this, &SettingsWindow::openSshKeys);
    group->addRow(ssh);
    auto *gossway = static_cast<QPushButton *>(linkButton(tr("Gossway Keys"), QStringLiteral("contact-new"),
                                                          QStringLiteral("settings.gosswayKeys")));
    connect(gossway, &QPushButton::clicked, this, &SettingsWindow::openGosswayKeys);
    group->addRow(gossway);

    if (!m_services.sandboxed && m_services.settings) {
        auto *row = new QWidget;
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto *label = plainLabel(tr("SSH agent socket"), row);
        h->addWidget(label);
        auto *field = new QLineEdit(row);
        field->setObjectName(QStringLiteral("settings.agentSocketPath"));
        field->setAccessibleName(tr("SSH agent socket"));
        field->setPlaceholderText(QStringLiteral("$SSH_AUTH_SOCK"));
        field->setText(m_services.settings->agentSocketPath());
        label->setBuddy(field);
        h->addWidget(field, 1);
        QPointer<AppSettings> settings = m_services.settings;
        connect(field, &QLineEdit::textEdited, this, [settings](const QString &text) {
            if (settings)
                settings->setAgentSocketPath(text);
        });
        connect(m_services.settings, &AppSettings::agentSocketPathChanged, field, [field, settings] {
            if (settings && field->text() != settings->agentSocketPath())
                field->setText(settings->agentSocketPath());
        });
        group->addRow(row);
    }
    return group;
}

QWidget *SettingsWindow::makeGossway()
{
    auto *group = new SettingsGroup(tr("Gossway"), m_form);
    group->setObjectName(QStringLiteral("settings.section.gossway"));
    auto *log = static_cast<QPushButton *>(linkButton(tr("Connection Log"), QStringLiteral("view-list-text"),
                                                      QStringLiteral("settings.gossway.connectionLog")));
    connect(log, &QPushButton::clicked, this, &SettingsWindow::openConnectionLog);
    log->setEnabled(m_services.log != nullptr);
    group->addRow(log);

    auto *verbose = new QCheckBox(tr("Verbose engine logs"));
    verbose->setObjectName(QStringLiteral("settings.gossway.verbose"));
    const auto defaults = m_services.defaults;
    verbose->setChecked(defaults && defaults->boolValue(QStringLiteral("gosswayVerbose")).value_or(false));
    connect(verbose, &QCheckBox::toggled, this, [this, defaults](bool on) {
        if (defaults)
            defaults->setValue(QStringLiteral("gosswayVerbose"), on);
        if (m_services.setVerbose)
            m_services.setVerbose(on ? 1 : 0);
    });
    group->addRow(verbose);

    // The relay map and the private CA of a relay the user runs. A value is
    // stored only once it can be used; otherwise the row says why.
    auto relayField = [&](const QString &title, const QString &name, const QString &placeholder, const char *key,
                          std::function<std::optional<QString>(const QString &)> problemOf) {
        auto *row = new QWidget;
        auto *v = new QVBoxLayout(row);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(2);
        auto *h = new QHBoxLayout;
        auto *label = plainLabel(title, row);
        h->addWidget(label);
        auto *field = new QLineEdit(row);
        field->setObjectName(name);
        field->setAccessibleName(title);
        field->setPlaceholderText(placeholder);
        field->setText(defaults ? defaults->stringValue(QLatin1String(key)).value_or(QString()) : QString());
        label->setBuddy(field);
        h->addWidget(field, 1);
        v->addLayout(h);
        auto *problem = plainLabel(QString(), row);
        problem->setObjectName(name + QStringLiteral(".problem"));
        problem->setWordWrap(true);
        QPalette p = problem->palette();
        p.setColor(QPalette::WindowText, QColor(0xd7, 0x3a, 0x31));
        problem->setPalette(p);
        problem->setVisible(false);
        v->addWidget(problem);
        connect(field, &QLineEdit::editingFinished, this, [this, field, problem, defaults, key, problemOf] {
            const QString value = field->text().trimmed();
            if (const auto why = problemOf(value)) {
                problem->setText(*why);
                problem->setVisible(true);
                field->setAccessibleDescription(*why);
                return;
            }
            problem->setVisible(false);
            field->setAccessibleDescription(QString());
            if (!defaults)
                return;
            if (value.isEmpty())
                defaults->remove(QLatin1String(key));
            else
                defaults->setValue(QLatin1String(key), value);
            if (m_services.applyRelaySettings)
                m_services.applyRelaySettings(*defaults);
        });
        group->addRow(row);
    };
    relayField(tr("Relay map"), QStringLiteral("settings.gossway.relayMap"), tr("https://… (built-in when empty)"),
               kGosswayRelayMapURLKey, gosswayRelayMapURLProblem);
    relayField(tr("Relay CA file"), QStringLiteral("settings.gossway.caFile"),
               tr("PEM file of a private CA (optional)"), kGosswayCAFileKey, gosswayCAFileProblem);

    m_cli = new GosswayCLISettings(m_services.cli);
    group->addRow(m_cli);

    m_gosswayFooter = group->addFooter(gosswayFooterText(m_services.version ? m_services.version() : std::nullopt));
    m_gosswayFooter->setObjectName(QStringLiteral("settings.gossway.footer"));
    return group;
}

QWidget *SettingsWindow::makeTerminal()
{
    auto *group = new SettingsGroup(tr("Terminal"), m_form);
    group->setObjectName(QStringLiteral("settings.section.terminal"));
    QPointer<AppSettings> settings = m_services.settings;

    m_metal = new QCheckBox(tr("GPU rendering"));
    m_metal->setObjectName(QStringLiteral("settings.terminal.metal"));
    connect(m_metal, &QCheckBox::toggled, this, [settings](bool on) {
        if (settings)
            settings->setUseMetalRenderer(on);
    });
    group->addRow(m_metal);

    m_dark = new PalettePicker(
        tr("Dark palette"), TerminalPalette::Mode::dark,
        [settings] { return settings ? settings->terminalPaletteDark() : QString(); },
        [settings](const QString &id) {
            if (settings)
                settings->setTerminalPaletteDark(id);
        });
    group->addRow(m_dark);
    m_light = new PalettePicker(
        tr("Light palette"), TerminalPalette::Mode::light,
        [settings] { return settings ? settings->terminalPaletteLight() : QString(); },
        [settings](const QString &id) {
            if (settings)
                settings->setTerminalPaletteLight(id);
        });
    group->addRow(m_light);

    group->addFooter(tr("Draws the terminal with the GPU. Turn off if text looks wrong."));
    m_metalError = group->addFooter(QString());
    m_metalError->setObjectName(QStringLiteral("settings.terminal.metalError"));
    QPalette red = m_metalError->palette();
    red.setColor(QPalette::WindowText, QColor(0xd7, 0x30, 0x2c));
    m_metalError->setPalette(red);
    m_metalError->setForegroundRole(QPalette::WindowText);
    group->addFooter(tr("The terminal follows the system appearance. Pick a color palette for each mode."));

    if (m_services.settings) {
        for (auto signal : {&AppSettings::useMetalRendererChanged, &AppSettings::metalErrorChanged,
                            &AppSettings::terminalPaletteDarkChanged, &AppSettings::terminalPaletteLightChanged})
            connect(m_services.settings, signal, this, &SettingsWindow::refreshTerminal);
    }
    if (m_services.appearance)
        connect(m_services.appearance, &TerminalAppearance::modeChanged, this, &SettingsWindow::refreshTerminal);
    refreshTerminal();
    return group;
}

void SettingsWindow::refreshTerminal()
{
    if (m_services.settings) {
        const QSignalBlocker block(m_metal);
        m_metal->setChecked(m_services.settings->useMetalRenderer());
        const auto error = m_services.settings->metalError();
        m_metalError->setText(error.value_or(QString()));
        m_metalError->setVisible(error.has_value());
    } else {
        m_metalError->hide();
    }
    m_dark->refresh();
    m_light->refresh();
    const bool dark = !m_services.appearance || m_services.appearance->mode() == TerminalPalette::Mode::dark;
    m_dark->setCurrent(dark);
    m_light->setCurrent(!dark);
}

QWidget *SettingsWindow::makeFileViewer()
{
    auto *group = new SettingsGroup(tr("File Viewer"), m_form);
    group->setObjectName(QStringLiteral("settings.section.fileViewer"));
    auto *row = new QWidget;
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto *label = plainLabel(tr("Size limit"), row);
    h->addWidget(label);
    h->addStretch();
    auto *spin = new MegabyteSpinBox(row);
    spin->setObjectName(QStringLiteral("settings.fileViewer.sizeLimit"));
    spin->setAccessibleName(tr("Size limit"));
    spin->setRange(1, 1000);
    spin->setSuffix(QStringLiteral(" MB"));
    label->setBuddy(spin);
    h->addWidget(spin);
    QPointer<AppSettings> settings = m_services.settings;
    if (settings) {
        spin->setValue(settings->fileViewerSizeLimitMB());
        connect(spin, &QSpinBox::valueChanged, this, [settings](int v) {
            if (settings)
                settings->setFileViewerSizeLimitMB(v);
        });
        connect(settings, &AppSettings::fileViewerSizeLimitMBChanged, spin, [spin, settings] {
            const QSignalBlocker block(spin);
            spin->setValue(settings->fileViewerSizeLimitMB());
        });
    }
    group->addRow(row);
    group->addFooter(tr("Files, images and HTML resources larger than this are not fetched from the host."));
    return group;
}

QWidget *SettingsWindow::makeWebPreview()
{
    auto *group = new SettingsGroup(tr("Web Preview"), m_form);
    group->setObjectName(QStringLiteral("settings.section.webPreview"));
    auto *row = new QWidget;
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto *label = plainLabel(tr("Cache limit per server"), row);
    h->addWidget(label);
    h->addStretch();
    auto *spin = new MegabyteSpinBox(row);
    spin->setObjectName(QStringLiteral("settings.webPreview.cacheLimit"));
    spin->setAccessibleName(tr("Cache limit per server"));
    spin->setRange(50, 1000);
    spin->setSuffix(QStringLiteral(" MB"));
    label->setBuddy(spin);
    h->addWidget(spin);
    QPointer<AppSettings> settings = m_services.settings;
    if (settings) {
        spin->setValue(settings->webPreviewCacheLimitMB());
        connect(spin, &QSpinBox::valueChanged, this, [settings](int v) {
            if (settings)
                settings->setWebPreviewCacheLimitMB(v);
        });
        connect(settings, &AppSettings::webPreviewCacheLimitMBChanged, spin, [spin, settings] {
            const QSignalBlocker block(spin);
            spin->setValue(settings->webPreviewCacheLimitMB());
        });
    }
    group->addRow(row);

    m_clearCaches = new QPushButton;
    m_clearCaches->setObjectName(QStringLiteral("settings.webPreview.clearAll"));
    m_clearCaches->setAccessibleName(tr("Clear All Web Caches"));
    auto *bh = new QHBoxLayout(m_clearCaches);
    bh->setContentsMargins(8, 0, 8, 0);
    auto *caption = plainLabel(tr("Clear All Web Caches"), m_clearCaches);
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    bh->addWidget(caption);
    bh->addStretch();
    m_cacheSize = plainLabel(QString(), m_clearCaches);
    m_cacheSize->setForegroundRole(QPalette::PlaceholderText);
    m_cacheSize->setAttribute(Qt::WA_TransparentForMouseEvents);
    bh->addWidget(m_cacheSize);
    m_clearCaches->setMinimumHeight(caption->sizeHint().height() + 12);
    connect(m_clearCaches, &QPushButton::clicked, this, &SettingsWindow::clearCaches);
    group->addRow(m_clearCaches);
    group->addFooter(tr("Pages a server tab has loaded stay cached on this device so they open faster next time. A "
                        "tab over its limit drops its cache. Cookies and sign-ins are not kept."));
    updateCacheButton();
    return group;
}

void SettingsWindow::updateCacheButton()
{
    if (m_clearing)
        m_cacheSize->setText(tr("Clearing…"));
    else if (m_cacheBytes)
        m_cacheSize->setText(QLocale().formattedDataSize(*m_cacheBytes, 1, QLocale::DataSizeTraditionalFormat));
    else
        m_cacheSize->clear();
    m_clearCaches->setEnabled(!m_clearing && m_services.webCacheClearAll != nullptr);
    m_clearCaches->setAccessibleDescription(m_cacheSize->text());
}

void SettingsWindow::measureCaches()
{
    if (!m_services.webCacheTotal)
        return;
    std::weak_ptr<int> alive = m_alive;
    m_services.webCacheTotal([this, alive](qint64 bytes) {
        if (alive.expired())
            return;
        m_cacheBytes = bytes;
        updateCacheButton();
    });
}

void SettingsWindow::clearCaches()
{
    if (m_clearing || !m_services.webCacheClearAll)
        return;
    m_clearing = true;
    updateCacheButton();
    std::weak_ptr<int> alive = m_alive;
    m_services.webCacheClearAll([this, alive] {
        if (alive.expired())
            return;
        m_clearing = false;
        updateCacheButton();
        measureCaches();
    });
}

void SettingsWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    measureCaches();
    if (m_cli)
        m_cli->redraw();
    // The window does not open with a text field focused: the first control
    // (the SSH Keys link) takes focus instead.
    QTimer::singleShot(0, this, [this] {
        QWidget *focus = focusWidget();
        if (!focus || !focus->isVisible() || qobject_cast<QLineEdit *>(focus)) {
            if (auto *first = m_form->findChild<QPushButton *>(QStringLiteral("settings.sshKeys")))
                first->setFocus(Qt::OtherFocusReason);
        }
    });
}

void SettingsWindow::push(const QString &title, QWidget *page)
{
    // Back returns focus to the control that opened the page.
    m_returnFocus.append(QApplication::focusWidget());
    auto *holder = new QWidget(m_stack);
    holder->setAccessibleName(title);
    auto *v = new QVBoxLayout(holder);
    v->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 8, 4);
    const QString backTitle = depth() == 0 ? tr("Settings") : m_stack->currentWidget()->accessibleName();
    auto *backButton = new QPushButton(QIcon::fromTheme(QStringLiteral("go-previous")), backTitle, holder);
    backButton->setObjectName(QStringLiteral("settings.back"));
    backButton->setAccessibleName(tr("Back to %1").arg(backTitle));
    connect(backButton, &QPushButton::clicked, this, &SettingsWindow::back);
    bar->addWidget(backButton);
    auto *heading = plainLabel(title, holder);
    heading->setObjectName(QStringLiteral("settings.pageTitle"));
    QFont f = heading->font();
    f.setWeight(QFont::DemiBold);
    f.setPointSizeF(f.pointSizeF() * 1.1);
    heading->setFont(f);
    bar->addWidget(heading, 1, Qt::AlignCenter);
    bar->addSpacing(backButton->sizeHint().width());
    v->addLayout(bar);
    page->setParent(holder);
    v->addWidget(page, 1);
    m_stack->addWidget(holder);
    m_stack->setCurrentWidget(holder);
    setWindowTitle(title);
    // Focus goes into the page, to its first control.
    QWidget *first = page->focusPolicy() != Qt::NoFocus ? page : page->nextInFocusChain();
    if (first && holder->isAncestorOf(first))
        first->setFocus(Qt::OtherFocusReason);
    else
        backButton->setFocus(Qt::OtherFocusReason);
}

void SettingsWindow::back()
{
    if (depth() == 0)
        return;
    QWidget *top = m_stack->widget(m_stack->count() - 1);
    m_stack->removeWidget(top);
    top->deleteLater();
    m_stack->setCurrentIndex(m_stack->count() - 1);
    setWindowTitle(depth() == 0 ? tr("Settings") : m_stack->currentWidget()->accessibleName());
    QPointer<QWidget> previous = m_returnFocus.isEmpty() ? nullptr : m_returnFocus.takeLast();
    if (previous && m_stack->currentWidget()->isAncestorOf(previous))
        previous->setFocus(Qt::OtherFocusReason);
    else
        m_stack->currentWidget()->setFocus();
}

int SettingsWindow::depth() const { return m_stack->count() - 1; }

QWidget *SettingsWindow::currentPage() const { return m_stack->currentWidget(); }

void SettingsWindow::openSshKeys()
{
    if (m_services.sshKeys)
        push(tr("SSH Keys"), m_services.sshKeys(nullptr));
}

void SettingsWindow::openGosswayKeys()
{
    if (m_services.gosswayKeys)
        push(tr("Gossway Keys"), m_services.gosswayKeys(nullptr));
}

void SettingsWindow::openConnectionLog()
{
    if (m_services.log)
        push(tr("Connection Log"), new GosswayLogView(*m_services.log));
}

} // namespace kestrow
