#pragma once

namespace kestrow {

// The screens a workspace can show; a workspace without a choice shows the
// terminal.
enum class WorkspaceScreen { terminal, files, web, desktop };

} // namespace kestrow
