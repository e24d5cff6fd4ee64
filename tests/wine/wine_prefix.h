// The Windows agent under Wine, met the way a host meets it: the run's one
// Wine prefix (scripts/wine-run makes it on first use), the pty's slave side
// mapped as \\.\Global\org.qemu.guest_agent.0, and the prefix's ProgramFiles
// and ProgramData pointed at the test's folders, then restored.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/agent_process.h"

namespace winetest {

// Where the cross-built agent is; empty when it has not been built.
std::string WindowsAgent();

// Runs a program under Wine in the run's prefix and waits for it; its exit
// code (low byte), or -1 when it could not be started. Output goes to output.
int RunWine(const std::vector<std::string>& args, std::string* output = nullptr);
// The same in another prefix (made on first use).
int RunWineIn(const std::string& prefix, const std::vector<std::string>& args, std::string* output = nullptr);

// Ends the prefix's wineserver and every Wine process of that prefix, and
// waits until they are gone. Other prefixes are not touched.
void EndWine(const std::string& prefix);

// "Z:\\tmp\\x" for "/tmp/x": the Linux root is Wine's drive Z.
std::string WindowsPath(const std::string& linuxPath);

// Sets the prefix's ProgramFiles and ProgramData for the object's lifetime.
class WellKnownFolders {
 public:
  WellKnownFolders(const std::string& programFiles, const std::string& programData);
  ~WellKnownFolders();
  WellKnownFolders(const WellKnownFolders&) = delete;
  WellKnownFolders& operator=(const WellKnownFolders&) = delete;

 private:
  std::map<std::string, std::string> saved_;  // "KEY\nVALUE" -> the value before
};

// Maps a pty's slave side as the agent's port device of the prefix.
bool MapPort(const std::string& slavePath, std::string& error);
bool MapPortIn(const std::string& prefix, const std::string& slavePath, std::string& error);

// Launch options for the Windows agent: Wine launcher, default port path,
// the mapping of the pty.
testsupport::AgentOptions WineAgentOptions();

// guest-sync until answered, with a start-up allowance fit for Wine.
bool WaitReady(testsupport::AgentProcess& agent);

}  // namespace winetest
