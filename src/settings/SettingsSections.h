#pragma once

// Where the settings window takes sections that other areas build. Each
// function below is defined by the area that owns the section; the settings
// window only places what it gets.

class QWidget;

namespace kestrow {

// The SSH key manager and the Gossway key manager (src/settings/keys), each a
// page the window pushes from the Security section.
QWidget *makeSshKeysSection(QWidget *parent);
QWidget *makeGosswayKeysSection(QWidget *parent);

} // namespace kestrow
