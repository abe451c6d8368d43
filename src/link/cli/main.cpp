// gossway: the link library's command-line front. It speaks to the library
// only through its C interface, keeps its keys as key files in its own
// folder, and for `ssh` runs the system's ssh client through a link tunnel.
#include "link/cli/CliCommands.h"

int main(int argc, char **argv)
{
    return gossway::cli::run(argc, argv);
}
