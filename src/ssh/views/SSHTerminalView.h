#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

namespace kestrow {

class AppSettings;
class RendererAwareTerminalView;
class SSHSession;
class SSHTerminalDelegate;
class TerminalInsetContainer;
class TerminalPaletteBinding;
class TerminalRendererBinding;

// The terminal of a session's plain shell: builds the view stack (inset
// container, terminal view with the application's selection, renderer and
// palette bindings, delegate wired to the session's input) and applies the
// screen's keyboard wishes and the session's mouse-reporting flag.
class SSHTerminalView : public QWidget {
    Q_OBJECT
public:
    struct Coordinator {
        SSHTerminalDelegate *delegate = nullptr; // owned by the wrapper
        QPointer<SSHSession> session;
        QPointer<RendererAwareTerminalView> terminalView;
        std::optional<bool> appliedWantsKeyboard;
        std::unique_ptr<TerminalRendererBinding> renderer;
        std::unique_ptr<TerminalPaletteBinding> palette;
        // Waits for the view to reach a window, to give it the keyboard then.
        QPointer<QObject> windowObserver;
    };

    explicit SSHTerminalView(SSHSession *session, QWidget *parent = nullptr);
    SSHTerminalView(SSHSession *session, AppSettings &settings, QWidget *parent = nullptr);
    ~SSHTerminalView() override;

    bool wantsKeyboard() const { return m_wantsKeyboard; }
    void setWantsKeyboard(bool wants);
    bool composing() const { return m_composing; }
    void setComposing(bool composing);

    RendererAwareTerminalView *terminalView() const { return m_coordinator.terminalView.data(); }
    TerminalInsetContainer *container() const { return m_container; }
    const Coordinator &coordinator() const { return m_coordinator; }

    // Applies the renderer, keyboard and mouse wishes; runs on every change of
    // the inputs (wishes, the session's state).
    void updateView();

private:
    TerminalInsetContainer *makeView(AppSettings &settings);
    void focus(RendererAwareTerminalView *view);

    Coordinator m_coordinator;
    TerminalInsetContainer *m_container = nullptr;
    bool m_wantsKeyboard = false;
    bool m_composing = false;
};

} // namespace kestrow
