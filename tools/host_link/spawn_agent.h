// Starts the agent the way every host-side tool does: standard input from
// /dev/null, standard output and error appended to one file, in a working
// folder of its own, with no signal blocked, and without the capabilities to
// set the clock or reboot when setpriv is there to drop them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hostlink {

// argv[0] is the agent binary (a path); envp holds "NAME=value" strings.
// Returns the process id, or -1 with the reason in error.
pid_t SpawnAgent(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                 const std::string& workingDir, const std::string& outputFile, std::string& error);

}  // namespace hostlink
