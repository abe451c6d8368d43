#pragma once

#include "core/Result.h"
#include "quorl/session/TerminalInputMode.h"

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>
#include <variant>

class QFileDialog;
class QHBoxLayout;
class QLabel;
class QMimeData;
class QProgressBar;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace kestrow {

class ComposerTextField;

// One attachment waiting in the composer: a picked file (read when the
// prompt is sent) or bytes in memory (an image), with a thumbnail for images.
struct PendingAttachment {
    struct File {
        QString path;
    };
    struct Data {
        QByteArray bytes;
    };

    QUuid id = QUuid::createUuid();
    QString name;
    std::variant<File, Data> kind;
    std::optional<QImage> thumbnail;

    bool isFile() const { return std::holds_alternative<File>(kind); }
};

// What the composer's host does with a finished prompt: `send` delivers the
// final text; `upload` (a local file path) and `uploadData` (bytes and a
// name) put an attachment on the host and give the path to name in the
// prompt. All are called on the main thread.
struct PromptInputHooks {
    std::function<void(const QString &)> send;
    std::function<QCoro::Task<Result<QString>>(QString path)> upload;
    std::function<QCoro::Task<Result<QString>>(QByteArray bytes, QString name)> uploadData;
};

// The prompt composer under a terminal view. In keyboard mode it shows a thin
// strip with a "Prompt" button; in prompt mode a panel where the user writes
// a whole prompt, attaches files and images, and sends it all at once. On
// send, the attachments are uploaded one at a time through the host's hooks
// and their paths added to the end of the text. The bar knows nothing of
// hosts, panes or bytes. Main thread only.
class PromptInputBar : public QWidget {
    Q_OBJECT
public:
    // An image loader for `importImages`: gives the bytes of the images that
    // could be read, in order.
    using ImageLoader = std::function<QCoro::Task<QList<QByteArray>>()>;

    PromptInputBar(QWidget *content, PromptInputHooks hooks, double terminalPointSize, QWidget *parent = nullptr);
    ~PromptInputBar() override;

    // --- the two-way bindings: set by the host, reported back when the
    // Prompt and close buttons change them (only on a real change).
    TerminalInputMode mode() const { return m_mode; }
    void setMode(TerminalInputMode mode);
    bool keyboardRequested() const { return m_keyboardRequested; }
    void setKeyboardRequested(bool requested);

    QWidget *content() const { return m_content; }

    // --- state
    QString text() const;
    void setText(const QString &text);
    const QList<PendingAttachment> &attachments() const { return m_attachments; }
    const std::optional<QString> &busy() const { return m_busy; }
    const std::optional<QString> &error() const { return m_error; }
    bool canSend() const;
    ComposerTextField *field() const { return m_field; }

    // --- operations
    // The Send button and Ctrl+Return.
    void sendPrompt();
    // Takes the file picker's result: paths, or the reason it failed.
    void addFiles(const Result<QStringList> &picked);
    // Turns image bytes into attachments (converted and thumbnailed off the
    // main thread); `count` is how many the loader was asked for.
    void importImages(int count, ImageLoader loader);
    // Takes what the paste button found on the clipboard: an image becomes an
    // attachment, plain text is added to the prompt.
    void handlePaste(const QMimeData *mime);
    void removeAttachment(const QUuid &id);
    // The pickers, opened window-modal with open().
    void showFilePicker();
    void showPhotoPicker();

    static constexpr int kPhotoPickLimit = 10;

Q_SIGNALS:
    void modeChanged(TerminalInputMode mode);
    void keyboardRequestedChanged(bool requested);
    // Any of text, attachments, busy or error changed.
    void stateChanged();

private:
    void buildStrip();
    void buildPanel();
    void buildAttachmentChips(QVBoxLayout *column);
    void buildAttachButton(QHBoxLayout *row);
    void buildActionRow(QHBoxLayout *row);
    void buildShortcuts();
    void buildCloseButton();
    void showMode();
    void refresh();
    void rebuildChips();
    void setBusy(std::optional<QString> busy);
    void setError(std::optional<QString> error);
    void writeMode(TerminalInputMode mode);
    void writeKeyboardRequested(bool requested);
    void focusComposer();
    void pasteFromClipboard();
    QWidget *makeChip(const PendingAttachment &attachment);

    PromptInputHooks m_hooks;
    QWidget *m_content;
    TerminalInputMode m_mode = TerminalInputMode::keyboard;
    bool m_keyboardRequested = true;
    double m_terminalPointSize;

    QList<PendingAttachment> m_attachments;
    std::optional<QString> m_busy;
    std::optional<QString> m_error;

    QWidget *m_strip = nullptr;
    QWidget *m_panelArea = nullptr;
    QWidget *m_panel = nullptr;
    QToolButton *m_close = nullptr;
    QScrollArea *m_chipScroller = nullptr;
    QWidget *m_chipRow = nullptr;
    ComposerTextField *m_field = nullptr;
    QToolButton *m_attach = nullptr;
    QToolButton *m_paste = nullptr;
    QProgressBar *m_spinner = nullptr;
    QLabel *m_status = nullptr;
    QToolButton *m_send = nullptr;
    QPointer<QFileDialog> m_picker;
};

} // namespace kestrow
