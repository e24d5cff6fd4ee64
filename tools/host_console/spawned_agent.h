// The agent started on a fresh pty in a temporary environment: its own
// ProgramFiles and ProgramData, its pipe folder, the metadata endpoint on a
// loopback stand-in, and stand-ins for the programs that change the machine
// (date -s, shutdown, chpasswd) first on its PATH.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "host_console/metadata_standin.h"

namespace hostconsole {

struct SpawnOptions {
  std::string agent;         // the agent binary
  std::string instanceType;  // what the metadata stand-in reports
  bool keep = false;         // leave the temporary folder behind
};

class SpawnedAgent {
 public:
  ~SpawnedAgent();

  // Sets everything up and starts the agent; the error text says what failed.
  static std::unique_ptr<SpawnedAgent> Start(const SpawnOptions& options, std::string& error);

  // The master side of the pty: the host's end of the port. Handed over once.
  int TakeMaster();
  // SIGTERM, then waits (SIGKILL after the time-out); the exit status as a
  // shell shows it, or nullopt when it had already been reaped.
  std::optional<int> Stop();
  // Whether the agent is still running.
  bool Running();

  const std::string& root() const { return root_; }
  std::string dataFolder() const { return root_ + "/ProgramData/Norvane/vEltra/Agent"; }
  std::string outputPath() const { return root_ + "/agent.out"; }
  std::string stubLogPath() const { return root_ + "/stand-ins.log"; }

 private:
  SpawnedAgent() = default;

  std::string root_;
  bool keep_ = false;
  int master_ = -1;
  int slave_ = -1;  // kept open so the host side never sees a hang-up
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<MetadataStandIn> metadata_;
};

}  // namespace hostconsole
