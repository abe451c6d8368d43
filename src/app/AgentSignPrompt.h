#pragma once

#include "connections/SSHConnectionInfo.h"
#include "keys/AgentSignRequest.h"

#include <QDialog>
#include <QPointer>
#include <optional>

class QLabel;

namespace kestrow {

class SSHSession;

// Asks whether a host may sign with one of the user's keys. Not modal: the
// window stays usable while the request waits, and the session's own timeout
// answers it when nobody does.
class AgentSignPrompt : public QDialog {
    Q_OBJECT
public:
    explicit AgentSignPrompt(QWidget *parent = nullptr);

    // Shows the session's pending request; `record` names the host in the title.
    void present(SSHSession *session, const std::optional<SSHConnectionInfo> &record, const AgentSignRequest &request);
    // Hides the prompt without answering (the request went away, or its tab is no longer shown).
    void withdraw();

    static QString titleFor(const std::optional<SSHConnectionInfo> &record);
    static QString messageFor(const AgentSignRequest &request);

    // Closing it any other way while the request is pending refuses the signature.
    void reject() override;

private:
    void answer(AgentSignAnswer answer);

    QPointer<SSHSession> m_session;
    QLabel *m_title;
    QLabel *m_message;
};

} // namespace kestrow
