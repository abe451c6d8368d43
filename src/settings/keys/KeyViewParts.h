#pragma once

// Small pieces shared by the key screens: section headers and footers, the
// symbols they draw and the storage marker of a key.

#include "settings/keys/KeychainPresence.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class QEvent;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QWidget;

namespace kestrow::keyview {

enum class Symbol { Key, IdentityKey, StoredSeal, Warning, Check, Lock };

// Drawn here rather than taken from an icon theme, so they look the same on
// every desktop and take the colour asked for.
QIcon symbol(Symbol which, const QColor &color);

QColor storedColor();  // green
QColor warningColor(); // orange

// A caption written by us whose `…` spans show in a code face; anything else
// is escaped. Text built from data is appended with `code()` or `escaped()`.
QString codeSpans(const QString &caption);
QString code(const QString &data);
QString escaped(const QString &data);

QLabel *sectionHeader(const QString &text, QWidget *parent);
// A footer in the secondary colour, word-wrapped; `html` is rich text built
// with the helpers above.
QLabel *sectionFooter(const QString &html, QWidget *parent);
// A key list whose selected rows are tinted rather than filled, so the
// accent-coloured symbols and the text stay readable on them.
void softenSelection(QWidget *list);
// Puts a label into the secondary text colour of its palette.
void makeSecondary(QLabel *label);

// The marker at the end of a key row: green seal when the keyring holds the
// private part, orange triangle when it does not or cannot say, nothing
// while it has not answered. The help text is also the accessible name.
void showStorageMarker(QLabel *marker, KeychainPresence::State state, const QString &problem);
// The help text of that marker.
QString storageHelp(KeychainPresence::State state, const QString &problem);

// A key editor's frame: its title large at the top, then a scrolling form.
struct EditorFrame {
    QVBoxLayout *outer; // the dialog's own layout, for the buttons below the form
    QWidget *form;
    QVBoxLayout *layout; // the form's
};
EditorFrame editorFrame(QWidget *dialog);
// The form's "Name" field, with a gap after it.
QLineEdit *nameField(const EditorFrame &frame, const QString &name, const QString &placeholder);

// An alert with one OK button, modal to its window, deleted when closed; the
// one `slot` held before is closed first.
void openAlert(QPointer<QMessageBox> &slot, QWidget *parent, QMessageBox::Icon icon, const QString &title,
               const QString &message, Qt::TextFormat format = Qt::PlainText);

// The row a key list's menu is for: the one under `at`, or from the keyboard
// (Menu, Shift+F10) the current row; `where` gets the point to open it at.
QListWidgetItem *menuRow(QListWidget *list, const QPoint &at, QPoint &where);

// A key list's keys: Delete and Backspace delete the selection, Shift+F10
// opens the row menu. True when the event was one of them.
bool handleListKey(QEvent *event, const std::function<void()> &deleteSelection, const std::function<void()> &openMenu);

// A plain click on a row, or activating it from the keyboard, opens its
// key; Ctrl or Shift clicks only select, for deleting several rows.
void openRowsOnClick(QListWidget *list, QObject *context, const std::function<void(QListWidgetItem *)> &open);

// The monospaced face of `base`, scaled.
QFont monospaced(QFont base, qreal scale);

// Makes a key text box keep line breaks that arrive as typed text rather
// than as the Return key: xdotool, on-screen keyboards and some input
// methods send a line break as the Linefeed key, which the text box drops,
// so a typed key would arrive on one line and be refused.
void keepTypedLineBreaks(QPlainTextEdit *field);

// The positions a delete takes: the selected rows, else the current one.
QSet<int> deletePositions(const QListWidget *list);

// Opens a key's editor in place of the one open before; it deletes itself
// when closed.
template <class Editor, class Manager, class Key>
void reopenEditor(QPointer<Editor> &slot, Manager *manager, const std::optional<Key> &key, QWidget *parent)
{
    if (!manager)
        return;
    if (slot)
        slot->close();
    slot = new Editor(*manager, key, parent);
    slot->setAttribute(Qt::WA_DeleteOnClose);
    slot->open();
}

} // namespace kestrow::keyview
