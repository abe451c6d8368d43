#include "remotedesktop/client/RemoteDesktopScreen.h"

#include "remotedesktop/client/RemoteDesktopCanvas.h"
#include "remotedesktop/client/RemoteDesktopCards.h"
#include "remotedesktop/client/RemoteDesktopTopBar.h"
#include "terminal/InterfaceColors.h"
#include "terminal/Prompts.h"
#include "terminal/SessionVisibility.h"

#include <QEvent>
#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrow {

using Kind = RemoteDesktopClientModel::Phase::Kind;

namespace {

QLabel *plainLabel(QWidget *parent, const QString &text, bool secondary, const QString &objectName = {})
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setText(text);
    if (!objectName.isEmpty())
        label->setObjectName(objectName);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QProgressBar *busyIndicator(QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(120);
    bar->setMaximumHeight(8);
    return bar;
}

// A vertical stack centred in its space.
QVBoxLayout *centredStack(QWidget *w, int spacing, int padding)
{
    auto *outer = new QVBoxLayout(w);
    outer->setContentsMargins(padding, padding, padding, padding);
    outer->setSpacing(spacing);
    outer->addStretch(1);
    return outer;
}

} // namespace

RemoteDesktopScreen::RemoteDesktopScreen(RemoteDesktopClientModel *model, std::function<void()> close,
                                         QWidget *trailing, QWidget *parent, std::shared_ptr<UserDefaults> defaults)
    : QWidget(parent), m_model(model), m_close(std::move(close)), m_defaults(std::move(defaults))
{
    setObjectName(QStringLiteral("desktop.screen"));
    setAutoFillBackground(true);
    // Texts in the ink of the same appearance as the surface they sit on.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, surfaceColor(0).resolve());
    pal.setColor(QPalette::WindowText, adaptiveInk(0.88).resolve());
    pal.setColor(QPalette::PlaceholderText, adaptiveInk(0.55).resolve());
    setPalette(pal);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_topBar = new RemoteDesktopTopBar(model, trailing, [this] { openTypeTextPrompt(); }, this);
    stack->addWidget(m_topBar);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    stack->addWidget(divider);
    m_contentHost = new QWidget(this);
    auto *hostLayout = new QVBoxLayout(m_contentHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(m_contentHost, 1);

    m_typeText = new NamePromptView(this);
    m_visibility = new SessionVisibilityWatcher(this);
    connect(m_visibility, &SessionVisibilityWatcher::changed, this, [this] { updateVisibility(); });
    if (m_model)
        connect(m_model, &RemoteDesktopClientModel::changed, this, &RemoteDesktopScreen::modelChanged);
    modelChanged();
}

RemoteDesktopScreen::~RemoteDesktopScreen()
{
    if (m_model)
        m_model->setVisible(false);
}

bool RemoteDesktopScreen::isActive() const
{
    const QWidget *w = window();
    const bool background = w && (w->isMinimized() || !w->isVisible());
    return m_appeared && m_visibility->value() && !background;
}

void RemoteDesktopScreen::updateVisibility()
{
    if (m_model)
        m_model->setVisible(isActive());
}

void RemoteDesktopScreen::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    if (window() != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = window();
        if (m_watchedWindow && m_watchedWindow != this)
            m_watchedWindow->installEventFilter(this);
    }
    m_appeared = true;
    updateVisibility();
}

void RemoteDesktopScreen::hideEvent(QHideEvent *e)
{
    QWidget::hideEvent(e);
    m_appeared = false;
    updateVisibility();
}

bool RemoteDesktopScreen::eventFilter(QObject *watched, QEvent *e)
{
    if (watched == m_watchedWindow && e->type() == QEvent::WindowStateChange)
        QTimer::singleShot(0, this, [this] { updateVisibility(); });
    return QWidget::eventFilter(watched, e);
}

void RemoteDesktopScreen::modelChanged()
{
    if (!m_model)
        return;
    showContent();
    if (m_overlay)
        m_overlay->setVisible(!m_model->showsPicture());
    updateNotice();
}

void RemoteDesktopScreen::showContent()
{
    const RemoteDesktopClientModel::Phase &phase = m_model->phase();
    // The cards stay while only their error changes; a new error empties the field.
    if (m_shownPhase && m_shownPhase->kind == phase.kind && m_content) {
        if (phase.kind == Kind::password && m_passwordCard)
            m_passwordCard->setError(phase.error);
        if (phase.kind == Kind::twoFactor && m_codeCard)
            m_codeCard->setError(phase.error);
        if (phase.kind != Kind::ended && phase.kind != Kind::failed)
            return;
        if (*m_shownPhase == phase)
            return;
    }
    // Connecting, idle and paused share one view; its text never changes within them.
    auto connectingLike = [](Kind k) { return k == Kind::idle || k == Kind::connecting || k == Kind::paused; };
    if (m_shownPhase && connectingLike(m_shownPhase->kind) && connectingLike(phase.kind) && m_content) {
        m_shownPhase = phase;
        return;
    }
    m_shownPhase = phase;
    const bool hadFocus = m_content && m_content->isAncestorOf(QApplication::focusWidget());
    if (m_content) {
        // Out of the tree at once, deleted once the event that got here (a
        // click in the old content, say) has run its course.
        m_content->hide();
        m_content->setParent(nullptr);
        m_content->deleteLater();
    }
    m_content = nullptr;
    QWidget *next = nullptr;
    RemoteDesktopClientModel *model = m_model;
    QPointer<RemoteDesktopScreen> self(this);
    auto cancel = [self] {
        if (!self || !self->m_model)
            return;
        self->m_model->cancelSession();
        if (self->m_close)
            self->m_close();
    };
    switch (phase.kind) {
    case Kind::idle:
    case Kind::connecting:
    case Kind::paused:
        next = progressMessage(model->provisioned()
                                   ? tr("Connecting to the screen of %1…").arg(model->hostLabel())
                                   : tr("Connecting to RustDesk on %1…").arg(model->hostLabel()));
        break;
    case Kind::signingIn:
        next = progressMessage(model->provisioned() ? tr("Signing in to %1's screen…").arg(model->displayName())
                                                    : tr("Signing in to RustDesk on %1…").arg(model->displayName()));
        break;
    case Kind::password: {
        auto *holder = new QWidget(m_contentHost);
        auto *layout = centredStack(holder, 0, 24);
        m_passwordCard = new RemoteDesktopPasswordCard(
            model->displayName(), phase.error,
            [model = QPointer(model)](QString password, bool remember) {
                if (model)
                    model->submitPassword(password, remember);
            },
            cancel, m_defaults, holder);
        layout->addWidget(m_passwordCard, 0, Qt::AlignHCenter);
        layout->addStretch(1);
        next = holder;
        break;
    }
    case Kind::twoFactor: {
        auto *holder = new QWidget(m_contentHost);
        auto *layout = centredStack(holder, 0, 24);
        m_codeCard = new RemoteDesktopCodeCard(
            model->displayName(), phase.error,
            [model = QPointer(model)](QString code) {
                if (model)
                    model->submitCode(code);
            },
            cancel, holder);
        layout->addWidget(m_codeCard, 0, Qt::AlignHCenter);
        layout->addStretch(1);
        next = holder;
        break;
    }
    case Kind::awaitingApproval: {
        next = approvalWait();
        auto *button = next->findChild<QPushButton *>(QStringLiteral("desktop.approval.cancel"));
        connect(button, &QPushButton::clicked, this, cancel);
        break;
    }
    case Kind::streaming:
        next = canvasContent();
        break;
    case Kind::ended:
        next = endMessage(QStyle::SP_MessageBoxWarning, tr("The remote session ended."), phase.reason,
                          tr("Reconnect"));
        break;
    case Kind::failed:
        next = endMessage(QStyle::SP_MessageBoxCritical, phase.problem.title(model->provisioned()),
                          phase.problem.advice(model->provisioned()), tr("Retry"));
        next->setObjectName(QStringLiteral("desktop.failed"));
        break;
    }
    m_content = next;
    m_contentHost->layout()->addWidget(next);
    next->show();
    if (hadFocus && m_canvas && next->isAncestorOf(m_canvas))
        m_canvas->setFocus();
}

QWidget *RemoteDesktopScreen::progressMessage(const QString &text)
{
    auto *w = new QWidget(m_contentHost);
    w->setObjectName(QStringLiteral("desktop.progress"));
    auto *layout = centredStack(w, 10, 24);
    layout->addWidget(busyIndicator(w), 0, Qt::AlignHCenter);
    layout->addWidget(plainLabel(w, text, true, QStringLiteral("desktop.progress.text")));
    layout->addStretch(1);
    return w;
}

QWidget *RemoteDesktopScreen::approvalWait()
{
    auto *w = new QWidget(m_contentHost);
    w->setObjectName(QStringLiteral("desktop.approval"));
    auto *layout = centredStack(w, 12, 24);
    layout->addWidget(busyIndicator(w), 0, Qt::AlignHCenter);
    layout->addWidget(plainLabel(
        w, tr("Waiting for someone at %1 to accept the connection.").arg(m_model->displayName()), true));
    QLabel *note = plainLabel(w, tr("This computer's RustDesk only lets in connections accepted on its screen."), true);
    QFont f = note->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    note->setFont(f);
    layout->addWidget(note);
    auto *cancel = new QPushButton(tr("Cancel"), w);
    cancel->setObjectName(QStringLiteral("desktop.approval.cancel"));
    layout->addWidget(cancel, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return w;
}

QWidget *RemoteDesktopScreen::canvasContent()
{
    auto *w = new QWidget(m_contentHost);
    w->setObjectName(QStringLiteral("desktop.canvas"));
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::black);
    w->setPalette(pal);
    auto *grid = new QGridLayout(w);
    grid->setContentsMargins(0, 0, 0, 0);
    m_canvas = new RemoteDesktopCanvas(w);
    m_canvas->attach(m_model);
    grid->addWidget(m_canvas, 0, 0);
    auto *overlay = new QFrame(w);
    overlay->setObjectName(QStringLiteral("desktop.canvas.waiting"));
    QColor fill = surfaceColor(3).resolve();
    fill.setAlphaF(0.9f);
    overlay->setStyleSheet(QStringLiteral("QFrame#desktop\\.canvas\\.waiting { background: rgba(%1,%2,%3,%4); "
                                          "border-radius: 10px; }")
                               .arg(fill.red())
                               .arg(fill.green())
                               .arg(fill.blue())
                               .arg(fill.alpha()));
    auto *ol = new QVBoxLayout(overlay);
    ol->setContentsMargins(20, 20, 20, 20);
    ol->setSpacing(10);
    ol->addWidget(busyIndicator(overlay), 0, Qt::AlignHCenter);
    ol->addWidget(plainLabel(overlay, tr("Waiting for the screen of %1…").arg(m_model->displayName()), true));
    grid->addWidget(overlay, 0, 0, Qt::AlignCenter);
    overlay->setVisible(!m_model->showsPicture());
    m_overlay = overlay;
    // The canvas takes the focus once on screen, unless a text field holds it.
    QTimer::singleShot(0, m_canvas, [canvas = m_canvas] {
        if (!canvas)
            return;
        QWidget *focus = QApplication::focusWidget();
        if (qobject_cast<QLineEdit *>(focus) || qobject_cast<QTextEdit *>(focus) || qobject_cast<QPlainTextEdit *>(focus))
            return;
        canvas->setFocus(Qt::OtherFocusReason);
    });
    return w;
}

QWidget *RemoteDesktopScreen::endMessage(QStyle::StandardPixmap symbol, const QString &title,
                                         const std::optional<QString> &message, const QString &button)
{
    auto *w = new QWidget(m_contentHost);
    auto *layout = centredStack(w, 10, 24);
    auto *icon = new QLabel(w);
    icon->setPixmap(style()->standardIcon(symbol).pixmap(36, 36));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    QLabel *titleLabel = plainLabel(w, title, false, QStringLiteral("desktop.failed.title"));
    QFont f = titleLabel->font();
    f.setWeight(QFont::DemiBold);
    titleLabel->setFont(f);
    layout->addWidget(titleLabel);
    if (message) {
        QLabel *m = plainLabel(w, *message, true, QStringLiteral("desktop.failed.message"));
        m->setMaximumWidth(460);
        // Centred by stretches, not by an alignment flag: an aligned label
        // is laid out one width and measured for another, which cut off the
        // lines of a wrapped sentence.
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(m);
        row->addStretch(1);
        layout->addLayout(row);
    }
    auto *retry = new QPushButton(button, w);
    retry->setObjectName(QStringLiteral("desktop.retry"));
    connect(retry, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->connect();
    });
    layout->addWidget(retry, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return w;
}

void RemoteDesktopScreen::updateNotice()
{
    const std::optional<QString> &notice = m_model->notice();
    if (!notice) {
        if (m_noticeAlert)
            m_noticeAlert->close();
        return;
    }
    if (m_noticeAlert) {
        m_noticeAlert->setMessage(*notice);
        return;
    }
    auto *alert = new PromptAlert(this, QStringLiteral("desktop.notice"));
    alert->setTitle(m_model->provisioned() ? tr("Remote Screen") : tr("RustDesk"));
    alert->setMessage(*notice);
    QPushButton *ok = alert->addButton(tr("OK"), QStringLiteral("desktop.notice.ok"), true);
    connect(ok, &QPushButton::clicked, alert, &QDialog::accept);
    // Every way of dismissing the alert clears the notice.
    connect(alert, &QDialog::finished, this, [this, alert] {
        alert->deleteLater();
        if (m_model)
            m_model->clearNotice();
    });
    m_noticeAlert = alert;
    alert->open();
}

void RemoteDesktopScreen::openTypeTextPrompt()
{
    if (!m_model)
        return;
    NamePrompt prompt;
    prompt.title = tr("Type Text");
    prompt.confirm = tr("Type");
    prompt.placeholder = tr("Text to type on %1").arg(m_model->displayName());
    prompt.failureTitle = tr("Couldn't type the text");
    prompt.action = [model = QPointer(m_model)](QString text) -> QCoro::Task<Result<>> {
        if (model)
            model->typeText(text);
        co_return Result<>{};
    };
    m_typeText->setPrompt(std::move(prompt));
}

} // namespace kestrow
