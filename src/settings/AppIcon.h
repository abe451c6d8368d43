#pragma once

#include <QIcon>

namespace kestrow {

// Kestrow's own icon, drawn from the SVG in the resources at the sizes a
// desktop asks for; it needs no image plugin.
QIcon appIcon();

} // namespace kestrow
