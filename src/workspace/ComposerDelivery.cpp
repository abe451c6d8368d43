#include "workspace/ComposerDelivery.h"

#include "quorl/QuorlPaneStream.h"
#include "quorl/session/QuorlSession.h"
#include "ssh/FileUploads.h"
#include "ssh/HostQuorlLink.h"
#include "ssh/SSHSessionError.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "terminal/PromptData.h"
#include "vt/TerminalCore.h"
#include "workspace/QuorlPaneTerminal.h"
#include "workspace/QuorlTerminalStore.h"

namespace kestrow::workspace {

namespace {

// The host link under the session's quorl client, if it runs over one.
std::optional<HostLink> hostLinkOf(const QuorlSession *session)
{
    if (!session)
        return std::nullopt;
    if (const auto *link = dynamic_cast<const HostQuorlLink *>(session->client().link().get()))
        return link->hostLink();
    return std::nullopt;
}

} // namespace

ComposerDelivery::ComposerDelivery(QuorlSession *session, QuorlTerminalStore *terminals, QString uploadBase)
    : m_session(session), m_terminals(terminals), m_uploadBase(std::move(uploadBase))
{
}

std::optional<QString> ComposerDelivery::targetPaneId() const
{
    if (!m_session)
        return std::nullopt;
    if (m_session->focusedPaneId())
        return m_session->focusedPaneId();
    const QList<QuorlPane> panes = m_session->orderedPanes();
    if (panes.isEmpty())
        return std::nullopt;
    return panes.first().paneId;
}

bool ComposerDelivery::bracketedPaste(const QString &paneId) const
{
    bool bracketed = false;
    if (m_terminals) {
        if (QuorlPaneTerminal *terminal = m_terminals->existingTerminal(paneId); terminal && terminal->view())
            bracketed = terminal->view()->core()->bracketedPaste();
    }
    if (m_session) {
        for (const QuorlPane &pane : m_session->orderedPanes()) {
            if (pane.paneId == paneId) {
                if (pane.agent)
                    return true;
                break;
            }
        }
    }
    return bracketed;
}

void ComposerDelivery::sendPrompt(const QString &text) const
{
    const std::optional<QString> paneId = targetPaneId();
    if (!paneId)
        return;
    QuorlPaneStream *stream = m_session->stream(*paneId);
    if (!stream)
        return;
    const QByteArray bytes = promptData(text, bracketedPaste(*paneId));
    if (bytes.isEmpty())
        return;
    stream->sendSequence(bytes, kReturnDelay, promptTrailer());
}

QCoro::Task<Result<QString>> ComposerDelivery::upload(QString path) const
{
    // The link as it is at the time of the call.
    std::optional<HostLink> link = hostLinkOf(m_session.data());
    Result<QString> copied = co_await uploadFile(std::move(link), std::move(path), m_uploadBase);
    co_return copied;
}

QCoro::Task<Result<QString>> ComposerDelivery::uploadData(QByteArray bytes, QString name) const
{
    std::optional<HostLink> link = hostLinkOf(m_session.data());
    Result<QString> copied = co_await kestrow::uploadData(std::move(link), std::move(bytes), std::move(name), m_uploadBase);
    co_return copied;
}

PromptInputHooks ComposerDelivery::hooks() const
{
    // Copies: the delivery holds only weak pointers and a folder name.
    const ComposerDelivery self = *this;
    PromptInputHooks h;
    h.send = [self](const QString &text) { self.sendPrompt(text); };
    h.upload = [self](QString path) { return self.upload(std::move(path)); };
    h.uploadData = [self](QByteArray bytes, QString name) { return self.uploadData(std::move(bytes), std::move(name)); };
    return h;
}

PromptInputBar *makeWorkspaceComposer(QuorlSession *session, QuorlTerminalStore *terminals, QWidget *content,
                                      QWidget *parent)
{
    constexpr double kTerminalPointSize = 12;
    auto *bar = new PromptInputBar(content, ComposerDelivery(session, terminals).hooks(), kTerminalPointSize, parent);
    if (!session)
        return bar;
    bar->setMode(session->inputMode());
    bar->setKeyboardRequested(session->keyboardRequested());
    QObject::connect(session, &QuorlSession::changed, bar, [bar, session](QuorlSession::Field field) {
        if (field == QuorlSession::Field::inputMode)
            bar->setMode(session->inputMode());
        else if (field == QuorlSession::Field::keyboardRequested)
            bar->setKeyboardRequested(session->keyboardRequested());
    });
    QObject::connect(bar, &PromptInputBar::modeChanged, session, &QuorlSession::setInputMode);
    QObject::connect(bar, &PromptInputBar::keyboardRequestedChanged, session, &QuorlSession::setKeyboardRequested);
    return bar;
}

} // namespace kestrow::workspace
