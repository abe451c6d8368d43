#include "app/content/SessionContent.h"

#include "remotedesktop/client/RemoteDesktopScreen.h"

#include "keys/AgentSignCoordinator.h"
#include "platform/PaletteRule.h"
#include "ssh/SSHSession.h"
#include "ssh/SSHSessionError.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "terminal/PromptData.h"
#include "terminal/PromptInputBar.h"
#include "terminal/SessionVisibility.h"
#include "terminal/Toast.h"
#include "app/content/SessionAlerts.h"
#include "app/content/TerminalTabs.h"
#include "vt/TerminalView.h"
#include "workspace/QuorlView.h"
#include "workspace/StartScreens.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

// --- the plain shell's composer hooks

namespace plainshell {

void send(SSHSession *session, const QString &text)
{
    if (!session)
        return;
    TerminalView *view = session->terminalView();
    const bool bracketed = view && view->core()->bracketedPaste();
    const QByteArray bytes = promptData(text, bracketed);
    if (bytes.isEmpty())
        return;
    session->sendWithTrailer(bytes, kReturnDelay, promptTrailer());
}

QCoro::Task<Result<QString>> upload(QPointer<SSHSession> session, QString path)
{
    if (!session)
        co_return std::unexpected(sshSessionError(SSHSessionError::notConnected));
    co_return co_await session->uploadFile(std::move(path));
}

QCoro::Task<Result<QString>> uploadData(QPointer<SSHSession> session, QByteArray bytes, QString name)
{
    if (!session)
        co_return std::unexpected(sshSessionError(SSHSessionError::notConnected));
    co_return co_await session->uploadData(std::move(bytes), std::move(name));
}

} // namespace plainshell

namespace {

// Every child fills the stack; the later ones lie above.
class Layers : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        for (QObject *child : children()) {
            if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow())
                w->setGeometry(rect());
        }
    }
};

// A card over the content: a thin veil of the window colour that hides what
// lies under it and takes its clicks.
class CardView : public QWidget {
public:
    explicit CardView(QWidget *parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_NoMousePropagation);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QColor veil = palette().color(QPalette::Window);
        veil.setAlphaF(0.94);
        p.fillRect(rect(), veil);
    }
};

// The warning triangle of the failure card.
class WarningSymbol : public QWidget {
public:
    WarningSymbol(QWidget *parent, int size)
        : QWidget(parent)
    {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor red(255, 59, 48);
        const qreal s = width();
        const qreal w = s / 14;
        p.setPen(QPen(red, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tri;
        tri.moveTo(s / 2, w);
        tri.lineTo(s - w, s - w * 1.5);
        tri.lineTo(w, s - w * 1.5);
        tri.closeSubpath();
        p.drawPath(tri);
        p.drawLine(QPointF(s / 2, s * 0.36), QPointF(s / 2, s * 0.64));
        p.setBrush(red);
        p.drawEllipse(QPointF(s / 2, s * 0.76), w * 0.6, w * 0.6);
    }
};

QLabel *cardText(QWidget *parent, const QString &text, const QString &name, qreal alpha)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setContentsMargins(16, 0, 16, 0);
    setPaletteRule(label, QPalette::WindowText, fadedInk(QPalette::WindowText, alpha));
    return label;
}

QPushButton *cardButton(QWidget *parent, const QString &text, const QString &name, bool prominent)
{
    auto *b = new QPushButton(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
    b->setObjectName(name);
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    if (prominent) {
        QPalette p = b->palette();
        p.setColor(QPalette::Button, p.color(QPalette::Highlight));
        p.setColor(QPalette::ButtonText, p.color(QPalette::HighlightedText));
        b->setPalette(p);
    }
    return b;
}

// Runs a tab's action after the click that asked for it has returned: the
// action may close the tab, and with it the button.
void later(QObject *context, const std::function<void()> &action)
{
    if (!action)
        return;
    QMetaObject::invokeMethod(context, [action] { action(); }, Qt::QueuedConnection);
}

} // namespace

// --- the content

TerminalSessionContent::TerminalSessionContent(SSHSession *session, SessionContentActions actions, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("session.content"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_layers = new Layers(this);
    m_layers->setObjectName(QStringLiteral("session.layers"));
    layout->addWidget(m_layers);

    m_toastState = new ToastState(this);
    m_toast = new ToastView(this);
    m_toast->setState(m_toastState);
    m_signPrompt = new AgentSignPrompt(this);
    m_wideOpen = new WideOpenAlert(this, [this] { later(this, m_actions.onDisconnect); }, m_actions.defaults);
    m_visibility = new SessionVisibilityWatcher(this);
    connect(m_visibility, &SessionVisibilityWatcher::changed, this, &TerminalSessionContent::update);

    if (session) {
        connect(session, &SSHSession::changed, this, &TerminalSessionContent::update);
        connect(session, &SSHSession::agentToast, m_toastState, &ToastState::show);
    }
    update();
}

TerminalSessionContent::~TerminalSessionContent()
{
    // A tab that closes while its host waits for a signature refuses it.
    if (m_session && m_session->agentSignPrompt()) {
        if (AgentSignCoordinator *coordinator = m_session->agentSigning())
            coordinator->resolve(AgentSignAnswer::Deny);
    }
}

void TerminalSessionContent::setConnectionInfo(std::optional<SSHConnectionInfo> info)
{
    m_info = std::move(info);
    update();
}

void TerminalSessionContent::setLinkFailure(std::optional<QString> reason)
{
    if (m_linkFailure == reason)
        return;
    m_linkFailure = std::move(reason);
    update();
}

SSHTerminalView *TerminalSessionContent::terminal() const
{
    return m_main == Main::terminal ? qobject_cast<SSHTerminalView *>(m_mainWidget) : nullptr;
}

workspace::QuorlView *TerminalSessionContent::quorlView() const
{
    return m_main == Main::workspace ? qobject_cast<workspace::QuorlView *>(m_mainWidget) : nullptr;
}

bool TerminalSessionContent::isPlainShell() const
{
    return m_session && !m_session->quorl() && !m_session->quorlEntry() && m_session->isConnected();
}

bool TerminalSessionContent::publishesPlainRemoteDesktop() const
{
    return isPlainShell() && sessionIsVisible() && m_session->screenSharingAvailable();
}

bool TerminalSessionContent::sessionIsVisible() const
{
    return m_visibility->value();
}

void TerminalSessionContent::setInputMode(TerminalInputMode mode)
{
    if (m_inputMode == mode)
        return;
    m_inputMode = mode;
    if (auto *bar = qobject_cast<PromptInputBar *>(m_composer))
        bar->setMode(mode);
    applyFlags();
}

void TerminalSessionContent::setKeyboardRequested(bool requested)
{
    if (m_keyboardRequested == requested)
        return;
    m_keyboardRequested = requested;
    if (auto *bar = qobject_cast<PromptInputBar *>(m_composer))
        bar->setKeyboardRequested(requested);
    applyFlags();
}

QString TerminalSessionContent::connectingText(const std::optional<QString> &status,
                                               const std::optional<SSHConnectionInfo> &info)
{
    if (status)
        return *status;
    return tr("Connecting to ") + (info ? info->host : tr("the host")) + QStringLiteral("…");
}

std::optional<QString> TerminalSessionContent::identityText(const std::optional<SSHConnectionInfo> &info)
{
    if (!info)
        return std::nullopt;
    const auto *gossway = info->transport.asGossway();
    if (!gossway)
        return std::nullopt;
    return QStringLiteral("Gossway · ") + gossway->keyName.value_or(tr("Ephemeral")) + tr(" identity");
}

void TerminalSessionContent::update()
{
    updateMain();
    updateDesktop();
    updateCard();
    updateComposer();
    updateAlerts();
    applyFlags();
    Q_EMIT changed();
}

void TerminalSessionContent::updateMain()
{
    Main want = Main::terminal;
    const SSHSession *s = m_session.data();
    if (s && s->quorl()) {
        want = Main::workspace;
    } else if (s && s->quorlEntry()) {
        switch (s->quorlEntry()->kind) {
        case SSHSession::QuorlEntryState::Kind::choose:
            want = Main::sessionPicker;
            break;
        case SSHSession::QuorlEntryState::Kind::chooseQuorl:
            want = Main::versionChoice;
            break;
        case SSHSession::QuorlEntryState::Kind::missing:
            want = Main::quorlMissing;
            break;
        }
    }
    // The same screen stays while its input stays; a new quorl session or a
    // new question gets a new one.
    const void *key = nullptr;
    if (want == Main::workspace)
        key = s->quorl();
    const bool entryScreen = want != Main::workspace && want != Main::terminal;
    const bool same = m_mainWidget && want == m_main && key == m_mainKey
        && (!entryScreen || m_shownEntry == s->quorlEntry());
    if (same)
        return;
    if (m_mainWidget) {
        // It may be the sender of the click that changed the state.
        m_mainWidget->hide();
        m_mainWidget->deleteLater();
    }
    m_main = want;
    m_mainKey = key;
    m_shownEntry = s ? s->quorlEntry() : std::nullopt;
    m_mainWidget = makeMain(want);
    m_mainWidget->setGeometry(m_layers->rect());
    m_mainWidget->show();
    m_mainWidget->lower();
    m_mainWidget->setEnabled(m_card != Card::failure);
}

void TerminalSessionContent::updateDesktop()
{
    SSHSession *s = m_session.data();
    RemoteDesktopClientModel *model = nullptr;
    if (s && m_main == Main::terminal && isPlainShell() && s->showsRemoteDesktop())
        model = dynamic_cast<RemoteDesktopClientModel *>(s->remoteDesktopModel());
    if (m_desktop && m_desktop->model() != model) {
        // It may be the sender of the click that changed the state.
        m_desktop->hide();
        m_desktop->deleteLater();
        m_desktop = nullptr;
    }
    if (!model || m_desktop)
        return;
    QPointer<SSHSession> session = s;
    m_desktop = new RemoteDesktopScreen(
        model,
        [session] {
            if (session)
                session->setShowsRemoteDesktop(false);
        },
        nullptr, m_layers);
    m_desktop->setGeometry(m_layers->rect());
    m_desktop->show();
    m_desktop->raise();
}

QWidget *TerminalSessionContent::makeMain(Main kind)
{
    QPointer<SSHSession> session = m_session;
    auto disconnect = [this] { later(this, m_actions.onDisconnect); };
    switch (kind) {
    case Main::workspace:
        return new workspace::QuorlView(session->quorl(), m_layers);
    case Main::sessionPicker:
        return new QuorlSessionPicker(
            session->quorlEntry()->sessions,
            [session](const QString &name) {
                if (session)
                    session->openQuorlSession(name);
            },
            disconnect, m_layers);
    case Main::versionChoice:
        return new QuorlVersionChoiceView(
            session->quorlEntry()->question,
            [session](QuorlVersionChoice::Pick pick) {
                if (session)
                    session->answerQuorlChoice(pick);
            },
            disconnect, m_layers);
    case Main::quorlMissing:
        return new QuorlMissingView(
            QuorlMissingView::searchedPaths(session->quorlBinDir()),
            [session] {
                if (session)
                    session->useShellInstead();
            },
            disconnect, m_layers);
    case Main::terminal:
        break;
    }
    return new SSHTerminalView(session, m_layers);
}

void TerminalSessionContent::updateCard()
{
    Card want = Card::none;
    QString key;
    const SSHSession *s = m_session.data();
    // Between the reconnect loop's attempts the session is neither connecting
    // nor connected; its progress line says so, over the dead terminal.
    if (s && (s->isConnecting() || (s->isReconnecting() && !s->isConnected()))) {
        want = Card::connecting;
        key = QStringLiteral("connecting");
    } else if (m_linkFailure && !(s && s->isConnected())) {
        want = Card::failure;
        key = QStringLiteral("failure:") + *m_linkFailure + QLatin1Char(':')
            + QString::number(s && s->localhostHint() ? int(*s->localhostHint()) : -1)
            + (s && s->changedHostKey() ? QStringLiteral(":key:") + s->changedHostKey()->base64 : QString());
    }
    if (want == Card::connecting && m_card == Card::connecting && m_cardWidget) {
        // The progress line changes in place.
        m_connectingLabel->setText(connectingText(s->statusMessage(), m_info));
        return;
    }
    if (want == m_card && key == m_cardKey && (m_cardWidget != nullptr) == (want != Card::none))
        return;
    if (m_cardWidget) {
        // The keyboard stays in this tab (not the next widget of the window)
        // until the next card or the terminal takes it.
        if (m_cardWidget->isAncestorOf(QApplication::focusWidget()))
            setFocus(Qt::OtherFocusReason);
        m_cardWidget->hide();
        m_cardWidget->deleteLater();
        m_cardWidget = nullptr;
        m_connectingLabel = nullptr;
    }
    m_card = want;
    m_cardKey = key;
    if (want == Card::connecting)
        m_cardWidget = makeConnectingCard();
    else if (want == Card::failure)
        m_cardWidget = makeFailureCard(*m_linkFailure);
    if (m_cardWidget) {
        m_cardWidget->setGeometry(m_layers->rect());
        m_cardWidget->show();
        m_cardWidget->raise();
    }
    coverForCard();
}

void TerminalSessionContent::coverForCard()
{
    // The failure card covers what is below it for the keyboard too: the
    // terminal there would keep the focus and swallow Tab, so Edit, Retry
    // and Close could never be reached. What is covered takes no focus, and
    // the card takes it when the keyboard was in this tab.
    const bool covering = m_card == Card::failure && m_cardWidget;
    QWidget *focus = QApplication::focusWidget();
    const bool focusHere = !focus || focus == this || isAncestorOf(focus);
    if (covering && focusHere && focus && !m_cardWidget->isAncestorOf(focus))
        m_focusBeforeCard = focus;
    for (QWidget *w : m_layers->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (w != m_cardWidget)
            w->setEnabled(!covering);
    }
    if (covering) {
        if (focusHere && isVisible() && !m_cardWidget->isAncestorOf(QApplication::focusWidget())) {
            if (auto *retry = m_cardWidget->findChild<QPushButton *>(QStringLiteral("session.error.retry")))
                retry->setFocus(Qt::OtherFocusReason);
        }
    } else if (m_card == Card::none && m_focusBeforeCard && focusHere) {
        // Back to where the keyboard was before the card (the terminal).
        QPointer<QWidget> before = std::exchange(m_focusBeforeCard, nullptr);
        if (before->isEnabled() && before->isVisible() && before->focusPolicy() != Qt::NoFocus)
            before->setFocus(Qt::OtherFocusReason);
    }
}

QWidget *TerminalSessionContent::makeConnectingCard()
{
    auto *card = new CardView(m_layers);
    card->setObjectName(QStringLiteral("session.connecting"));
    auto *stack = new QVBoxLayout(card);
    stack->setSpacing(16);
    stack->addStretch(1);
    auto *progress = new QProgressBar(card);
    progress->setObjectName(QStringLiteral("session.connecting.progress"));
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(160);
    stack->addWidget(progress, 0, Qt::AlignHCenter);
    m_connectingLabel = cardText(card, connectingText(m_session ? m_session->statusMessage() : std::nullopt, m_info),
                                 QStringLiteral("session.connecting.text"), 0.6);
    stack->addWidget(m_connectingLabel);
    if (const auto identity = identityText(m_info)) {
        QLabel *label = cardText(card, *identity, QStringLiteral("session.connecting.identity"), 0.35);
        QFont f = label->font();
        f.setPointSizeF(f.pointSizeF() * 0.8);
        label->setFont(f);
        stack->addWidget(label);
    }
    QPushButton *cancel = cardButton(card, tr("Cancel"), QStringLiteral("session.connecting.cancel"), false);
    connect(cancel, &QPushButton::clicked, this, [this] { later(this, m_actions.onDisconnect); });
    stack->addWidget(cancel, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    return card;
}

QWidget *TerminalSessionContent::makeFailureCard(const QString &reason)
{
    auto *card = new CardView(m_layers);
    card->setObjectName(QStringLiteral("session.error"));
    auto *stack = new QVBoxLayout(card);
    stack->setSpacing(16);
    stack->addStretch(1);
    stack->addWidget(new WarningSymbol(card, 48), 0, Qt::AlignHCenter);
    QLabel *title = cardText(card, tr("Connection Error"), QStringLiteral("session.error.title"), 1.0);
    QFont f = title->font();
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    stack->addWidget(title);
    stack->addWidget(cardText(card, reason, QStringLiteral("session.error.reason"), 0.6));

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    const auto hint = m_session ? m_session->localhostHint() : std::nullopt;
    if (hint == SSHErrorMessages::LocalhostHint::remoteLoginOff) {
        // No settings page to open on Linux: say how to turn the SSH server on.
        QPushButton *help = cardButton(card, tr("Turn On the SSH Server…"), QStringLiteral("session.error.remoteLogin"), false);
        connect(help, &QPushButton::clicked, this, [this] {
            auto *dialog = new RemoteLoginHelp(this);
            dialog->setWindowModality(Qt::WindowModal);
            dialog->open();
        });
        buttons->addWidget(help);
    } else if (hint == SSHErrorMessages::LocalhostHint::loginRejected && m_actions.onEdit) {
        QPushButton *edit = cardButton(card, tr("Edit"), QStringLiteral("session.error.edit"), false);
        connect(edit, &QPushButton::clicked, this, [this] { later(this, m_actions.onEdit); });
        buttons->addWidget(edit);
    }
    if (m_session && m_session->changedHostKey()) {
        // Still refused by default: replacing the pin is a choice made after
        // a warning, for exactly the key shown.
        QPushButton *replace = cardButton(card, tr("Replace Pinned Key…"), QStringLiteral("session.error.replaceHostKey"),
                                          false);
        connect(replace, &QPushButton::clicked, this, &TerminalSessionContent::confirmHostKeyReplacement);
        buttons->addWidget(replace);
    }
    QPushButton *retry = cardButton(card, tr("Retry"), QStringLiteral("session.error.retry"), true);
    connect(retry, &QPushButton::clicked, this, [this] { later(this, m_actions.onRetry); });
    buttons->addWidget(retry);
    QPushButton *close = cardButton(card, tr("Close"), QStringLiteral("session.error.close"), false);
    connect(close, &QPushButton::clicked, this, [this] { later(this, m_actions.onDisconnect); });
    buttons->addWidget(close);
    buttons->addStretch(1);
    stack->addLayout(buttons);
    stack->addStretch(1);
    return card;
}

void TerminalSessionContent::confirmHostKeyReplacement()
{
    if (!m_session || !m_session->changedHostKey())
        return;
    const SSHSession::ChangedHostKey changed = *m_session->changedHostKey();
    const QString where = changed.port == 22 ? changed.host : changed.host + u':' + QString::number(changed.port);
    QString details = tr("The host now offers: %1 %2").arg(changed.type, changed.fingerprint());
    if (!changed.pinnedBase64.isEmpty())
        details += u'\n' + tr("The key pinned for it: %1 %2").arg(changed.pinnedType, changed.pinnedFingerprint());
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Replace the Pinned Host Key?"),
                                tr("The host key of %1 is not the one it had before.").arg(where), QMessageBox::NoButton,
                                this);
    box->setObjectName(QStringLiteral("session.replaceHostKey"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        tr("Someone may be intercepting the connection. Replace the key only if you know why it changed, for "
           "example because the host was reinstalled, and you have checked the new fingerprint on the host itself "
           "(ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub).")
        + QStringLiteral("\n\n") + details);
    QPushButton *accept = box->addButton(tr("Replace Key and Connect"), QMessageBox::DestructiveRole);
    accept->setObjectName(QStringLiteral("session.replaceHostKey.confirm"));
    QPushButton *cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box, accept, changed] {
        if (box->clickedButton() != accept || !m_session || m_session->changedHostKey() != changed)
            return;
        if (const Result<> replaced = m_session->acceptChangedHostKey(); !replaced) {
            QMessageBox::warning(this, tr("Can't Replace the Key"), replaced.error().message);
            return;
        }
        later(this, m_actions.onRetry);
    });
    box->open();
}

void TerminalSessionContent::updateComposer()
{
    const bool plain = isPlainShell();
    if (plain == m_wasPlainShell)
        return;
    m_wasPlainShell = plain;
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    if (plain) {
        if (QWidget *bar = wrapInComposer(m_layers)) {
            m_composer = bar;
            layout->addWidget(bar);
        }
        return;
    }
    // The composer goes with the plain shell, and its unsent text with it.
    if (m_composer) {
        m_layers->setParent(this);
        layout->insertWidget(0, m_layers);
        m_layers->show();
        m_composer->hide();
        m_composer->deleteLater();
        m_composer = nullptr;
    }
}

QWidget *TerminalSessionContent::wrapInComposer(QWidget *layers)
{
    constexpr double kTerminalPointSize = 14;
    PromptInputHooks hooks;
    QPointer<SSHSession> session = m_session;
    hooks.send = [session](const QString &text) { plainshell::send(session.data(), text); };
    hooks.upload = [session](QString path) { return plainshell::upload(session, std::move(path)); };
    hooks.uploadData = [session](QByteArray bytes, QString name) {
        return plainshell::uploadData(session, std::move(bytes), std::move(name));
    };
    auto *bar = new PromptInputBar(layers, std::move(hooks), kTerminalPointSize, this);
    bar->setMode(m_inputMode);
    bar->setKeyboardRequested(m_keyboardRequested);
    connect(bar, &PromptInputBar::modeChanged, this, &TerminalSessionContent::setInputMode);
    connect(bar, &PromptInputBar::keyboardRequestedChanged, this, &TerminalSessionContent::setKeyboardRequested);
    return bar;
}

void TerminalSessionContent::updateAlerts()
{
    SSHSession *s = m_session.data();
    // A hidden tab's alerts wait for it to come back; its requests stay pending.
    const bool shown = sessionIsVisible();
    if (s && shown && s->wideOpenWarning())
        m_wideOpen->present(s, *s->wideOpenWarning());
    else
        m_wideOpen->withdraw();
    if (s && shown && s->agentSignPrompt())
        m_signPrompt->present(s, m_info, *s->agentSignPrompt());
    else
        m_signPrompt->withdraw();
}

void TerminalSessionContent::applyFlags()
{
    const bool visible = sessionIsVisible();
    if (workspace::QuorlView *view = quorlView())
        view->setSessionIsVisible(visible);
    if (SSHTerminalView *view = terminal()) {
        const bool desktop = m_session && m_session->showsRemoteDesktop();
        view->setComposing(m_inputMode == TerminalInputMode::prompt);
        // A tab that is not on display never takes the keyboard.
        view->setWantsKeyboard(visible && m_inputMode == TerminalInputMode::keyboard && m_keyboardRequested && !desktop);
    }
}

// --- one tab

SessionTerminalView::SessionTerminalView(TerminalTab *tab, SessionContentActions actions, QWidget *parent)
    : QWidget(parent)
    , m_tab(tab)
{
    setObjectName(QStringLiteral("session.tab"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_content = new TerminalSessionContent(tab->sshSession(), std::move(actions), this);
    layout->addWidget(m_content);
    connect(tab, &TerminalTab::linkChanged, this, &SessionTerminalView::follow);
    connect(tab, &TerminalTab::connectionInfoChanged, this, &SessionTerminalView::follow);
    follow();
}

void SessionTerminalView::follow()
{
    if (!m_tab)
        return;
    m_content->setConnectionInfo(m_tab->connectionInfo());
    m_content->setLinkFailure(m_tab->failureReason());
}

} // namespace kestrow
