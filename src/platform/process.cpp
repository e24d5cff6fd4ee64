#include "platform/process.h"

#include <utility>

#include "platform/file.h"
#include "platform/native.h"

namespace platform {

Process::~Process() {
  CloseAll();
  Release();
}

void Process::CloseAll() {
  CloseNative(in_);
  CloseNative(out_);
  CloseNative(err_);
}

NativeHandle Process::TakeStdin() { return std::exchange(in_, kNoHandle); }
NativeHandle Process::TakeStdout() { return std::exchange(out_, kNoHandle); }
NativeHandle Process::TakeStderr() { return std::exchange(err_, kNoHandle); }
void Process::CloseStdin() { CloseNative(in_); }

std::expected<ExitStatus, base::Error> RunWithInput(const std::string& program, const std::vector<std::string>& args,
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
