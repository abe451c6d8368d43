#pragma once

#include "core/Result.h"
#include "quorl/QuorlDecode.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QUuid>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrow {

// Where prompts over a workspace report that they are open, so commands and
// hints stand down meanwhile. Without one, prompts report to nobody.
struct PromptTracker {
    std::function<void(const QUuid &)> opened;
    std::function<void(const QUuid &)> closed;
};

// One prompt's open/closed report under a stable id; closes on destruction.
class PromptPresence {
public:
    PromptPresence() = default;
    PromptPresence(const PromptPresence &) = delete;
    PromptPresence &operator=(const PromptPresence &) = delete;
    ~PromptPresence();

    void setTracker(std::optional<PromptTracker> tracker);
    void setOpen(bool open);
    const QUuid &id() const { return m_id; }

private:
    std::optional<PromptTracker> m_tracker;
    QUuid m_id = QUuid::createUuid();
    bool m_open = false;
};

// The text with white space and line breaks trimmed at both ends, or none
// when nothing is left.
std::optional<QString> trimmedName(const QString &text);

// A word-wrapped label that shows host text as plain text (never markup);
// bold for an alert's title.
QLabel *plainTextLabel(QWidget *parent, const QString &objectName, bool bold);

// A small window-modal alert: a title, an optional plain-text message, an
// optional one-line field and a row of buttons. Host text is never read as
// markup or mnemonics.
class PromptAlert : public QDialog {
    Q_OBJECT
public:
    PromptAlert(QWidget *parent, const QString &objectName);

    void setTitle(const QString &title);
    void setMessage(const QString &message);
    QLineEdit *addField(const QString &objectName);
    QPushButton *addButton(const QString &label, const QString &objectName, bool isDefault);

private:
    QLabel *m_title;
    QLabel *m_message;
    QWidget *m_buttons;
};

// What both prompt views share: the view they show over, the open alert,
// the failure alert that follows a failed action, and the open/closed report.
class PromptHost : public QObject {
    Q_OBJECT
public:
    void setTracker(std::optional<PromptTracker> tracker) { m_presence.setTracker(std::move(tracker)); }
    // (title, message) of the failure on show.
    const std::optional<std::pair<QString, QString>> &failure() const { return m_failure; }
    PromptAlert *alert() const { return m_alert; }
    PromptAlert *failureAlert() const { return m_failureAlert; }
    // A prompt or its failure is on show.
    virtual bool isOpen() const = 0;

Q_SIGNALS:
    void changed();

protected:
    PromptHost(QWidget *over, QString failureName);
    ~PromptHost() override;

    void showFailure(const QString &title, const QString &message);
    // Reports the open state and tells observers.
    void update();

    QPointer<QWidget> m_over;
    QPointer<PromptAlert> m_alert;

private:
    QString m_failureName;
    std::optional<std::pair<QString, QString>> m_failure;
    QPointer<PromptAlert> m_failureAlert;
    PromptPresence m_presence;
};

// A question before an action. The action runs on the main thread once
// confirmed; a quorl server error may turn into a follow-up question.
struct ConfirmPrompt {
    QUuid id = QUuid::createUuid();
    QString title;
    QString message;
    QString confirm;
    bool destructive = false;
    std::function<QCoro::Task<QuorlDecode::Result<void>>()> action;
    QString failureTitle;
    std::function<std::optional<ConfirmPrompt>(const QuorlError &)> followUp;
};

// Shows ConfirmPrompts over a view, one at a time, with open(), and reports
// a failed action in a second alert.
class ConfirmPromptView : public PromptHost {
    Q_OBJECT
public:
    explicit ConfirmPromptView(QWidget *over);

    // Shows `prompt` (replacing one on show), or closes it with none.
    void setPrompt(std::optional<ConfirmPrompt> prompt);
    const std::optional<ConfirmPrompt> &prompt() const { return m_prompt; }
    bool isOpen() const override { return m_prompt || failure(); }

private:
    void confirmed();
    void closeAlert();

    std::optional<ConfirmPrompt> m_prompt;
};

// A request for one line of text handed to an action.
struct NamePrompt {
    QUuid id = QUuid::createUuid();
    QString title;
    QString confirm;
    QString initial;
    QString placeholder;
    std::function<QCoro::Task<Result<>>(QString)> action;
    QString failureTitle;
};

// Shows NamePrompts over a view with open(); the confirm button stays off
// until the field holds more than white space and line breaks.
class NamePromptView : public PromptHost {
    Q_OBJECT
public:
    explicit NamePromptView(QWidget *over, std::function<void()> onDismiss = {});

    void setPrompt(std::optional<NamePrompt> prompt);
    const std::optional<NamePrompt> &prompt() const { return m_prompt; }
    bool isOpen() const override { return m_prompt || failure(); }

private:
    void confirmed();
    void closeAlert();

    std::function<void()> m_onDismiss;
    std::optional<NamePrompt> m_prompt;
};

} // namespace kestrow
