#pragma once

#include "settings/keys/KeyViewParts.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPointer>
#include <QSize>

#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kestrow {

class KeychainPresence;

// What the SSH and Gossway key sheets share: the large title over a
// scrolling form that starts with the "Name" field, the pasted key text with
// "Paste from Clipboard" offered while it is empty, the line saying whether
// the keyring holds the stored key's private part, the buttons below the form
// and the one alert open at a time. A subclass builds its own sections
// between these and says when it can save and what saving does.
class KeyEditorViewBase : public QDialog {
    Q_OBJECT
public:
    virtual bool canSave() const = 0;

    // For tests: the parts as drawn.
    QLineEdit *nameField() const { return m_name; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *pasteButton() const { return m_paste; }
    QLabel *storedLabel() const { return m_storedText; }
    QMessageBox *alert() const { return m_alert; }

public slots:
    // Replaces the key text with the clipboard's plain text, if any.
    void pasteFromClipboard();
    virtual void save() = 0;

protected:
    // A window-modal sheet of a fixed size whose form starts with the name field.
    KeyEditorViewBase(const QString &title, QSize size, const QString &name, QWidget *parent);

    // The key text section: its header (also the field's name), the paste
    // button, the monospaced field `height` tall at the least and the footer (rich text).
    QPlainTextEdit *addKeyText(const QString &header, int height, const QString &footerHtml);
    // The keyring line of a stored key under `header`, kept up to date for
    // `account`; `missing` is what it says when the keyring has no item.
    void addStoredState(const QString &header, const QString &account, const QString &missing);
    // Cancel and save below the form; `cancelKind` a standard button, else `cancel` as text.
    void addButtons(const QString &cancel, const QString &save,
                    QDialogButtonBox::StandardButton cancelKind = QDialogButtonBox::NoButton);
    // Enables saving and offers pasting while the key text is empty.
    void updateState();

    keyview::EditorFrame m_frame;
    KeychainPresence *m_presence = nullptr;
    QLineEdit *m_name = nullptr;
    QPlainTextEdit *m_keyText = nullptr;
    QPushButton *m_paste = nullptr;
    QPushButton *m_save = nullptr;
    QPointer<QMessageBox> m_alert;

private:
    void showStoredState();

    QString m_storedAccount;
    QString m_missingText;
    QLabel *m_storedIcon = nullptr;
    QLabel *m_storedText = nullptr;
};

// The part of a key sheet that follows its store's types: the store and the
// key as it was when the sheet opened (none when adding one).
template <class Manager, class Key>
class KeyEditorOf : public KeyEditorViewBase {
public:
    bool isEditing() const { return m_key.has_value(); }

protected:
    // `title` and `size` are the sheet's; the name field starts with the key's name.
    KeyEditorOf(Manager &manager, std::optional<Key> &&key, const QString &title, QSize size, QWidget *parent)
        : KeyEditorViewBase(title, size, key ? key->name : QString(), parent), m_manager(&manager),
          m_key(std::move(key))
    {
    }

    QPointer<Manager> m_manager;
    std::optional<Key> m_key;
};

} // namespace kestrow
