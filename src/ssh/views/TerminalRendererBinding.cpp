#include "ssh/views/TerminalRendererBinding.h"

#include "connections/AppSettings.h"
#include "ssh/views/RendererAwareTerminalView.h"

namespace kestrow {

TerminalRendererBinding::TerminalRendererBinding(RendererAwareTerminalView *view, AppSettings &settings)
    : m_view(view), m_settings(settings)
{
    QPointer<TerminalRendererBinding> self(this);
    view->onMoveToWindow = [self] {
        if (self)
            self->apply();
    };
    // Later changes only; the current value is applied when the view reaches a window.
    m_cancellable = connect(&settings, &AppSettings::useMetalRendererChanged, this, &TerminalRendererBinding::apply,
                            Qt::QueuedConnection);
}

TerminalRendererBinding::~TerminalRendererBinding()
{
    disconnect(m_cancellable);
}

void TerminalRendererBinding::apply()
{
    if (!m_view || !m_view->isInWindow())
        return;
    const bool wanted = m_settings.useMetalRenderer();
    if (m_view->usesGpuRenderer() == wanted)
        return;
    Result<> switched = m_view->setGpuRendererEnabled(wanted);
    // The view keeps its renderer; turning the setting off reaches every binding.
    // (A successful switch on needs no clean-up: turning the setting on cleared the last failure.)
    if (!switched)
        m_settings.reportMetalFailure(switched.error().message);
}

} // namespace kestrow
