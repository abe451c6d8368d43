#pragma once

// Small pieces shared by the key screens: section headers and footers, the
// symbols they draw and the storage marker of a key.

#include "settings/keys/KeychainPresence.h"

#include <QColor>
#include <QIcon>
#include <QString>

class QLabel;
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

} // namespace kestrow::keyview
