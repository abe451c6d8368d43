#pragma once

#include "core/Result.h"
#include "terminal/PromptInputBar.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <chrono>
#include <optional>

namespace kestrow {
class QuorlSession;
class QuorlTerminalStore;
}

namespace kestrow::workspace {

// How a finished prompt reaches a pane of the quorl host, and where its
// attachments go: the composer hooks of the workspace screen. Each call reads
// the session's focus, panes, streams and link as they are then, so a prompt
// goes to the pane focused when it is sent. Keeps no state; main thread.
class ComposerDelivery {
public:
    // The Return goes this long after the prompt block.
    static constexpr std::chrono::milliseconds kReturnDelay{250};

    // `uploadBase` is where the private uploads folder is made (on the host,
    // or on this computer for a local link).
    ComposerDelivery(QuorlSession *session, QuorlTerminalStore *terminals,
                     QString uploadBase = QStringLiteral("/tmp"));

    // The pane the prompt goes to: the focused one, else the first in layout
    // order; none without panes.
    std::optional<QString> targetPaneId() const;
    // Bracketed when the pane runs an agent or its terminal asked for it.
    bool bracketedPaste(const QString &paneId) const;

    // The prompt as bytes on the target pane's stream, then one Return after
    // kReturnDelay. Nothing without a pane, a stream or bytes.
    void sendPrompt(const QString &text) const;
    // Copies a picked file (read whole) or bytes into the uploads folder over
    // the session's link and gives the copy's path. Errors come back as they are.
    QCoro::Task<Result<QString>> upload(QString path) const;
    QCoro::Task<Result<QString>> uploadData(QByteArray bytes, QString name) const;

    // The three hooks for the composer, holding the session weakly.
    PromptInputHooks hooks() const;

private:
    QPointer<QuorlSession> m_session;
    QPointer<QuorlTerminalStore> m_terminals;
    QString m_uploadBase;
};

// The workspace screen's composer around `content` (the pane area): its mode
// and keyboard request bound both ways to the session's, the delivery's
// hooks, the terminal point size 12.
PromptInputBar *makeWorkspaceComposer(QuorlSession *session, QuorlTerminalStore *terminals, QWidget *content,
                                      QWidget *parent);

} // namespace kestrow::workspace
