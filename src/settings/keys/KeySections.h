#pragma once

class QWidget;

namespace kestrow {

// The "SSH Keys" screen over the shared SSH key store, ready to be pushed by
// the settings window.
QWidget *makeSshKeysSection(QWidget *parent);
// The "Gossway Keys" screen over the shared Gossway key store; its footer
// follows the shared sync switch.
QWidget *makeGosswayKeysSection(QWidget *parent);

} // namespace kestrow
