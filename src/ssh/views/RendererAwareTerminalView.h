#pragma once

#include "core/Result.h"
#include "terminal/TerminalTextLine.h"
#include "vt/TerminalView.h"

#include <QElapsedTimer>
#include <functional>
#include <memory>

class QMenu;

namespace kestrow {

class TerminalSelectionController;

// The engine's terminal view as every terminal on screen uses it: keyboard
// acceptance on request, the mouse routed to the application's own selection
// (unless the program reports the mouse or Ctrl is held), a one-item context
// menu, and a hook for when it lands in (or leaves) a window. As on other
// Linux terminals, a selection made with the mouse becomes the X11 primary
// selection and a middle click pastes it.
class RendererAwareTerminalView : public TerminalView {
    Q_OBJECT
public:
    explicit RendererAwareTerminalView(QWidget *parent = nullptr);
    ~RendererAwareTerminalView() override;

    std::function<void()> onMoveToWindow;
    std::function<void()> onUserTap;

    TerminalSelectionController *selectionController() const { return m_selectionController.get(); }
    void setSelectionController(std::unique_ptr<TerminalSelectionController> controller);

    bool acceptsKeyboard() const { return m_acceptsKeyboard; }
    void setAcceptsKeyboard(bool accepts);
    bool mouseModeEnabled = false;

    // In a shown window.
    bool isInWindow() const;
    // Takes the keyboard when it accepts it; true when it holds it afterwards.
    bool becomeFirstResponder();
    bool isFirstResponder() const;

    // The context menu as it would open now (tests read it); the caller owns it.
    QMenu *makeContextMenu();
    void copyFromMenu();
    // Whether an action of the context menu or the Edit menu is enabled.
    bool validateAction(const QString &action) const;

protected:
    void focusInEvent(QFocusEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // The engine's own handling applies: no controller, a reported event, or Ctrl held.
    bool engineHandles(const QMouseEvent *event) const;
    // The program asked for mouse events and the view passes them on.
    bool reportsMouse() const;
    void press(QMouseEvent *event, int clicks);
    void copySelection();
    // Offers a selection finished with the mouse as the primary selection.
    void publishPrimary();

    std::unique_ptr<TerminalSelectionController> m_selectionController;
    bool m_acceptsKeyboard = true;
    bool m_wasInWindow = false;
    bool m_inKeyPress = false;
    int m_clicks = 0;
    QElapsedTimer m_lastClick;
    QPointF m_lastClickPoint;
    std::optional<TerminalSelection> m_publishedPrimary;
};

} // namespace kestrow
