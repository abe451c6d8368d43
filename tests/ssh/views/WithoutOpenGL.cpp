// This program's X display offers no OpenGL, as an X server without GLX
// does: the setting is read when the application object starts, which is
// after every static initialiser has run.
#include <QtGlobal>

namespace {
[[maybe_unused]] const bool withoutOpenGl = qputenv("QT_XCB_GL_INTEGRATION", "none");
} // namespace
