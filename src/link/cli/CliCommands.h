#pragma once

#include <string>
#include <vector>

namespace gossway::cli {

// Runs one command line and gives the exit status.
int run(int argc, char **argv);

// The folder of key files: $XDG_DATA_HOME/gossway/keys, else
// ~/.local/share/gossway/keys.
std::string keysFolder();

// A key's name as a file stem: letters, digits, "-" and "_", at most 64.
bool isValidKeyName(const std::string &name);

} // namespace gossway::cli
