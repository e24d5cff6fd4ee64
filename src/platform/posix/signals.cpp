#include "platform/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

sigset_t ConsoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void BlockConsoleSignals() {
  sigset_t set = ConsoleSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForConsoleSignal() {
  sigset_t set = ConsoleSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  const char* text = strsignal(sig);
  std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  if (text) name += std::string(" (") + text + ")";
  return name;
}

}  // namespace platform
