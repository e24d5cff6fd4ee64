// Program entry: runs the QMP server in the foreground.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agent/log/log.h"
#include "agent/qmp/server.h"

int main() {
  // File transfers move buffers of up to 1.4 MB with every request. Freed
  // memory is kept for the next one (up to 8 MiB) instead of going back to
  // the system and being faulted in again page by page.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  auto logger = agent::log::NewConsoleLogger();
  auto server = agent::qmp::QmpServer::NewQmpServer(logger);
  if (!server) {
    logger->Errorf("qmp module initialized error, %s", server.error());
    logger->Flush();
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe or port is an error value, not the end
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (void)(*server)->ModuleExecute();
  int sig = 0;
  sigwait(&set, &sig);
  logger->Info("Got signal: ", strsignal(sig));
  logger->Info("Bye");
  logger->Flush();
  return 0;
}
