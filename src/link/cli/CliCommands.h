#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gossway::cli {

// Runs one command line and gives the exit status.
int run(int argc, char **argv);

// The folder of key files: $XDG_DATA_HOME/gossway/keys, else
// ~/.local/share/gossway/keys.
std::string keysFolder();

// `gossway serve`: see Serve.cpp.
int runServe(int argc, char **argv);

// The folder must be the user's own and closed to others (0700); the
// message says what is wrong.
std::optional<std::string> checkPrivateFolder(const std::string &folder);
// Makes the folder (and its parents) at 0700 and checks it.
std::optional<std::string> makePrivateFolder(const std::string &folder);
// Reads a small file, refusing a symbolic link.
std::optional<std::string> readFile(const std::string &path, std::string &out);
// Writes a new 0600 file in the folder; an existing one is never replaced.
std::optional<std::string> writeNewPrivateFile(const std::string &folder, const std::string &name,
                                               const std::string &text);

// What to add to a failure to reach the relay, as the end of a sentence
// (". …"), or nothing: for a certificate that nothing here trusts, the CA
// file; for a relay map that could not be fetched when none was given, the
// relay map. `command` is the command that failed ("ssh", "serve").
std::string relayHint(const std::string &message, const std::string &command);

// A key's name as a file stem: letters, digits, "-" and "_", at most 64.
bool isValidKeyName(const std::string &name);

} // namespace gossway::cli
