#pragma once

#include "core/Result.h"

#include <QString>
#include <optional>

namespace kestrow {

// The `gossway` command for this user: a symbolic link in ~/.local/bin to the
// tool shipped with the application. Everything runs with the user's own
// rights; nothing is run through a shell. Each query reads the file system
// afresh, so the row that shows it keeps no state of its own.
class GosswayCLIInstall {
public:
    struct Paths {
        QString tool;     // where the shipped tool should be
        QString link;     // ~/.local/bin/gossway
        QString pathEnv;  // $PATH, to tell whether the link's folder is on it
    };

    // The tool next to the application (installed layout, then the build
    // folder), the link under $HOME and the process's PATH.
    static Paths standardPaths();
    explicit GosswayCLIInstall(Paths paths = standardPaths()) : m_paths(std::move(paths)) {}

    const Paths &paths() const { return m_paths; }
    QString linkFolder() const;

    // The tool when an executable file is there, else none.
    std::optional<QString> toolPath() const;
    // The destination stored in the link, not resolved further; none when
    // nothing is there or it is not a link.
    std::optional<QString> linkDestination() const;
    // Something usable is at the link path (a link is followed: a dangling
    // one counts as absent).
    bool linkExists() const;
    // The link path is a symbolic link that points at our tool.
    bool isOurLink() const;
    // The link's folder is one of PATH's entries.
    bool linkFolderOnPath() const;

    // Makes the folder (0700 if new) and puts the link in place, replacing
    // what stood at the link path in one rename, so a failure leaves the old
    // entry as it was.
    Result<> install() const;
    // Removes the link only when it is a symbolic link to our tool; anything
    // else at that path is left alone.
    Result<> remove() const;

    // The one-line command a user can run in a terminal instead.
    QString manualInstallCommand() const;

private:
    Paths m_paths;
};

// The address of the page that offers the full download (a build setting).
QString gosswayDownloadPage();

} // namespace kestrow
