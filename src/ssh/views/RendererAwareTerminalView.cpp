#include "ssh/views/RendererAwareTerminalView.h"

#include "terminal/TerminalSelectionController.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QStyleHints>

namespace kestrow {

RendererAwareTerminalView::RendererAwareTerminalView(QWidget *parent) : TerminalView(parent)
{
    setObjectName(QStringLiteral("terminal.view"));
    setContextMenuPolicy(Qt::DefaultContextMenu);
    connect(this, &TerminalView::selectionChanged, this, [this] {
        if (!m_selectionController)
            return;
        // The controller tells its own highlight changes apart.
        m_selectionController->engineSelectionChanged(selection().has_value(), m_inKeyPress);
    });
}

RendererAwareTerminalView::~RendererAwareTerminalView() = default;

void RendererAwareTerminalView::setSelectionController(std::unique_ptr<TerminalSelectionController> controller)
{
    m_selectionController = std::move(controller);
}

void RendererAwareTerminalView::setAcceptsKeyboard(bool accepts)
{
    m_acceptsKeyboard = accepts;
    setFocusPolicy(accepts ? Qt::StrongFocus : Qt::NoFocus);
    if (!accepts && hasFocus())
        clearFocus();
}

bool RendererAwareTerminalView::isInWindow() const
{
    return window() && window()->isVisible() && isVisible();
}

bool RendererAwareTerminalView::becomeFirstResponder()
{
    if (!m_acceptsKeyboard)
        return false;
    activateWindow();
    setFocus(Qt::OtherFocusReason);
    return isFirstResponder();
}

bool RendererAwareTerminalView::isFirstResponder() const
{
    return window() && window()->focusWidget() == this && hasFocus();
}

void RendererAwareTerminalView::focusInEvent(QFocusEvent *event)
{
    // Refuse the keyboard while it is not wanted (the composer holds it).
    if (!m_acceptsKeyboard) {
        clearFocus();
        return;
    }
    TerminalView::focusInEvent(event);
}

void RendererAwareTerminalView::showEvent(QShowEvent *event)
{
    TerminalView::showEvent(event);
    if (!m_wasInWindow && isInWindow()) {
        m_wasInWindow = true;
        if (onMoveToWindow)
            onMoveToWindow();
    }
}

void RendererAwareTerminalView::hideEvent(QHideEvent *event)
{
    TerminalView::hideEvent(event);
    if (m_wasInWindow && !isInWindow()) {
        m_wasInWindow = false;
        if (onMoveToWindow)
            onMoveToWindow();
    }
}

void RendererAwareTerminalView::keyPressEvent(QKeyEvent *event)
{
    const bool copyKey = event->key() == Qt::Key_C
        && (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier))
            == (Qt::ControlModifier | Qt::ShiftModifier);
    if (copyKey && m_selectionController) {
        copySelection();
        return;
    }
    m_inKeyPress = true;
    TerminalView::keyPressEvent(event);
    m_inKeyPress = false;
}

bool RendererAwareTerminalView::reportsMouse() const
{
    return mouseModeEnabled && core()->mouseMode() != TerminalMouseMode::Off;
}

bool RendererAwareTerminalView::engineHandles(const QMouseEvent *event) const
{
    return !m_selectionController || reportsMouse() || (event->modifiers() & Qt::ControlModifier);
}

void RendererAwareTerminalView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::MiddleButton && !reportsMouse()) {
        paste(QClipboard::Selection);
        if (onUserTap)
            onUserTap();
        return;
    }
    if (engineHandles(event) || event->button() != Qt::LeftButton) {
        TerminalView::mousePressEvent(event);
        if (onUserTap)
            onUserTap();
        return;
    }
    // Qt tells double clicks apart but not triple ones; count them here.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    const qreal distance = QGuiApplication::styleHints()->startDragDistance();
    const bool follows = m_lastClick.isValid() && m_lastClick.elapsed() <= interval
        && (event->position() - m_lastClickPoint).manhattanLength() <= distance;
    m_clicks = follows ? m_clicks + 1 : 1;
    m_lastClick.start();
    m_lastClickPoint = event->position();
    press(event, m_clicks);
}

void RendererAwareTerminalView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::MiddleButton && !reportsMouse())
        return; // the press pasted already
    if (engineHandles(event) || event->button() != Qt::LeftButton) {
        TerminalView::mouseDoubleClickEvent(event);
        if (onUserTap)
            onUserTap();
        return;
    }
    mousePressEvent(event);
}

void RendererAwareTerminalView::press(QMouseEvent *event, int clicks)
{
    TerminalSelectionController &controller = *m_selectionController;
    const QPointF point = event->position();
    if (clicks == 2)
        controller.selectWord(true, point);
    else if (clicks >= 3)
        controller.selectLine(true, point);
    else if ((event->modifiers() & Qt::ShiftModifier) && controller.hasSelection())
        controller.extendSelection(point);
    else
        controller.mouseDown(point);
    if (onUserTap)
        onUserTap();
}

void RendererAwareTerminalView::mouseMoveEvent(QMouseEvent *event)
{
    if (engineHandles(event)) {
        TerminalView::mouseMoveEvent(event);
        return;
    }
    TerminalSelectionController &controller = *m_selectionController;
    if (!controller.isEnabled || !controller.dragging || !controller.selection)
        return;
    controller.lastDragLocation = event->position();
    controller.mouseDragged(event->position());
    controller.updateAutoscroll();
    controller.mirrorSelection();
    controller.reportState();
}

void RendererAwareTerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    if (engineHandles(event) || event->button() != Qt::LeftButton) {
        TerminalView::mouseReleaseEvent(event);
        return;
    }
    m_selectionController->mouseUp();
    publishPrimary();
}

void RendererAwareTerminalView::publishPrimary()
{
    const std::optional<TerminalSelection> &selection = m_selectionController->selection;
    if (!m_selectionController->hasSelection()) {
        m_publishedPrimary.reset();
        return;
    }
    if (selection == m_publishedPrimary)
        return;
    m_publishedPrimary = selection;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection())
        clipboard->setText(m_selectionController->selectedText(), QClipboard::Selection);
}

QMenu *RendererAwareTerminalView::makeContextMenu()
{
    auto *menu = new QMenu(this);
    if (!m_selectionController)
        return menu;
    QAction *copyAction = menu->addAction(tr("Copy"), this, &RendererAwareTerminalView::copyFromMenu);
    copyAction->setObjectName(QStringLiteral("copyFromMenu:"));
    copyAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    copyAction->setShortcutVisibleInContextMenu(true);
    copyAction->setEnabled(validateAction(QStringLiteral("copyFromMenu:")));
    return menu;
}

void RendererAwareTerminalView::contextMenuEvent(QContextMenuEvent *event)
{
    // The engine's view has no menu of its own.
    if (!m_selectionController) {
        TerminalView::contextMenuEvent(event);
        return;
    }
    QMenu *menu = makeContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

bool RendererAwareTerminalView::validateAction(const QString &action) const
{
    if (!m_selectionController)
        return action == QLatin1String("copy:") ? selection().has_value() : true;
    if (action == QLatin1String("copy:") || action == QLatin1String("copyFromMenu:"))
        return m_selectionController->hasSelection();
    if (action == QLatin1String("selectAll:"))
        return false;
    return true;
}

void RendererAwareTerminalView::copyFromMenu()
{
    copySelection();
}

void RendererAwareTerminalView::copySelection()
{
    if (!m_selectionController) {
        copy();
        return;
    }
    m_selectionController->copy();
}

} // namespace kestrow
