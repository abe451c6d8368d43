#include "ssh/views/SSHTerminalView.h"

#include "connections/AppSettings.h"
#include "ssh/SSHSession.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalDelegate.h"
#include "ssh/views/TerminalInsetContainer.h"
#include "ssh/views/TerminalRendererBinding.h"
#include "terminal/TerminalAppearance.h"
#include "terminal/TerminalBufferTextSource.h"
#include "terminal/TerminalSelectionArbiter.h"
#include "terminal/TerminalSelectionController.h"

#include <QEvent>
#include <QFontDatabase>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrow {

namespace {

// Runs once when the watched view is shown inside a visible window.
class ShownInWindowObserver : public QObject {
public:
    ShownInWindowObserver(RendererAwareTerminalView *view, std::function<void()> onShown)
        : QObject(view), m_view(view), m_onShown(std::move(onShown))
    {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_view && event->type() == QEvent::Show) {
            QPointer<ShownInWindowObserver> self(this);
            // After the show completes, so the window is visible too.
            QTimer::singleShot(0, this, [self] {
                if (self && self->m_view && self->m_view->isInWindow()) {
                    auto onShown = self->m_onShown;
                    self->deleteLater();
                    onShown();
                }
            });
        }
        return false;
    }

private:
    QPointer<RendererAwareTerminalView> m_view;
    std::function<void()> m_onShown;
};

} // namespace

SSHTerminalView::SSHTerminalView(SSHSession *session, QWidget *parent)
    : SSHTerminalView(session, AppSettings::shared(), parent)
{
}

SSHTerminalView::SSHTerminalView(SSHSession *session, AppSettings &settings, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("terminal.ssh"));
    m_coordinator.delegate = new SSHTerminalDelegate(this);
    m_coordinator.session = session;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeView(settings));
    if (session)
        connect(session, &SSHSession::changed, this, &SSHTerminalView::updateView);
    updateView();
}

SSHTerminalView::~SSHTerminalView()
{
    if (m_coordinator.windowObserver)
        delete m_coordinator.windowObserver.data();
    // The bindings go before the view they watch.
    m_coordinator.renderer.reset();
    m_coordinator.palette.reset();
}

TerminalInsetContainer *SSHTerminalView::makeView(AppSettings &settings)
{
    m_container = new TerminalInsetContainer;
    auto *view = new RendererAwareTerminalView;
    m_coordinator.renderer = std::make_unique<TerminalRendererBinding>(view, settings);
    view->setMouseReportingEnabled(false);

    QPointer<RendererAwareTerminalView> weakView(view);
    auto source =
        std::make_shared<TerminalBufferTextSource>([weakView]() -> TerminalView * { return weakView.data(); });
    auto controller =
        std::make_unique<TerminalSelectionController>(view, std::move(source), TerminalSelectionArbiter::shared());
    controller->scroll = [weakView](bool up, int rows) {
        if (weakView)
            weakView->scrollLines(up ? rows : -rows);
    };
    QPointer<TerminalSelectionController> weakController(controller.get());
    view->setSelectionController(std::move(controller));

    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(14);
    font.setWeight(QFont::Normal);
    view->setTerminalFont(font);

    m_coordinator.palette = std::make_unique<TerminalPaletteBinding>(view);

    m_coordinator.delegate->attach(view);
    m_coordinator.terminalView = view;
    QPointer<SSHSession> session = m_coordinator.session;
    if (session) {
        // Output comes in many chunks; the selection catches up once per
        // turn of the event loop.
        session->setTerminalView(view, [weakController] {
            if (weakController)
                weakController->scheduleSourceDidChange();
        });
    }
    m_coordinator.delegate->onSend = [session](const QByteArray &bytes) {
        if (session)
            session->send(bytes);
    };
    m_coordinator.delegate->onSizeChange = [session, weakController](int cols, int rows) {
        if (session)
            session->resize(cols, rows);
        if (weakController)
            weakController->scheduleSourceDidChange();
    };

    m_container->embed(view);
    focus(view);
    return m_container;
}

void SSHTerminalView::focus(RendererAwareTerminalView *view)
{
    if (view->isInWindow()) {
        view->becomeFirstResponder();
        return;
    }
    if (m_coordinator.windowObserver)
        delete m_coordinator.windowObserver.data();
    QPointer<RendererAwareTerminalView> weakView(view);
    m_coordinator.windowObserver = new ShownInWindowObserver(view, [weakView] {
        if (weakView)
            weakView->becomeFirstResponder();
    });
    QTimer::singleShot(500, view, [weakView] {
        if (weakView && weakView->isInWindow())
            weakView->becomeFirstResponder();
    });
}

void SSHTerminalView::setWantsKeyboard(bool wants)
{
    m_wantsKeyboard = wants;
    updateView();
}

void SSHTerminalView::setComposing(bool composing)
{
    m_composing = composing;
    updateView();
}

void SSHTerminalView::updateView()
{
    if (m_coordinator.renderer)
        m_coordinator.renderer->apply();
    RendererAwareTerminalView *view = m_coordinator.terminalView.data();
    if (!view)
        return;
    if (view->acceptsKeyboard() == m_composing) {
        view->setAcceptsKeyboard(!m_composing);
        if (m_composing && view->isFirstResponder())
            view->clearFocus();
    }
    const bool mouseReporting = m_coordinator.session && m_coordinator.session->mouseReporting();
    if (view->mouseModeEnabled != mouseReporting) {
        view->mouseModeEnabled = mouseReporting;
        view->setMouseReportingEnabled(mouseReporting);
    }
    if (!view->isInWindow())
        return;
    const std::optional<bool> previous = std::exchange(m_coordinator.appliedWantsKeyboard, m_wantsKeyboard);
    if (m_wantsKeyboard) {
        if (!view->isFirstResponder())
            view->becomeFirstResponder();
    } else if (previous.value_or(true) && view->isFirstResponder()) {
        view->clearFocus();
    }
}

} // namespace kestrow
