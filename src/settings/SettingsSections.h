#pragma once

// Where the settings window takes sections that other areas build. Each
// function below is defined by the area that owns the section; the settings
// window only places what it gets.

// The SSH key manager and the Gossway key manager, each a page the window
// pushes from the Security section.
#include "settings/keys/KeySections.h"
