#include "platform/process.h"

#include "platform/file.h"

namespace platform {

std::expected<ExitStatus, agent::Error> RunWithInput(const std::string& program, const std::vector<std::string>& args,
                                                     const std::string& input) {
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.in = Stdio::Pipe;
  auto p = Spawn(o);
  if (!p) return std::unexpected(p.error());
  // A child that exits without reading only ends the write (the agent ignores SIGPIPE).
  (void)WriteFully(p->stdinFd(), input);
  p->CloseStdin();
  return p->Wait();
}

}  // namespace platform
