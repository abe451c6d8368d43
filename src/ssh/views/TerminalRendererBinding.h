#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace kestrow {

class AppSettings;
class RendererAwareTerminalView;

// Keeps one terminal view on the accelerated renderer or the plain one, as
// the application setting asks. Applied when the view reaches a window and on
// every later change of the setting; a failed switch turns the setting off
// with its reason. Main thread only.
class TerminalRendererBinding : public QObject {
    Q_OBJECT
public:
    explicit TerminalRendererBinding(RendererAwareTerminalView *view, AppSettings &settings);
    ~TerminalRendererBinding() override;

    void apply();

private:
    QPointer<RendererAwareTerminalView> m_view;
    AppSettings &m_settings;
    QMetaObject::Connection m_cancellable;
};

} // namespace kestrow
