// Program entry: runs the agent in the foreground from a console, or as the
// service "veltra-tav-agent" under systemd. This file holds the command-line
// parser and little else, so the parser's heavy header compiles once.
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "agent/appconfig/appconfig.h"
#include "agent/entry/entry.h"
#include "agent/log/logger.h"
#include "agent/version/version.h"
#include "platform/native.h"
#include "platform/service.h"
#include "platform/signals.h"

namespace {

using namespace agent;

// The exit status after the logger is flushed and closed. The module threads
// have been joined; only when one overran its stop does the process end at
// once, without tearing down the state that thread may still use.
int Finish(const log::Ptr& logger, int status, bool modulesEnded = true) {
  if (logger) {
    logger->Flush();
    logger->Close();
  }
  std::fflush(nullptr);
  if (!modulesEnded) std::_Exit(status);  // stdio was flushed above
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetUpProcess();
  platform::BlockConsoleSignals();  // before any thread starts, so only the waits receive them

  auto interactive = platform::IsInteractive();
  bool console = interactive && *interactive;

  // Help and version answer before anything is set up, so they work on any machine.
  base::Error parseErr;
  if (console) {
    CLI::App app{entry::kAppUsage, entry::kAppName};
    app.set_version_flag("-v,--version", base::Sprintf("%v version %v", entry::kAppName, version::Version));
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
      app.exit(e);  // the usage complaint
      parseErr = base::Error(e.what());
    }
  }

  log::Ptr logger = log::Logger(appconfig::WellKnown().DefaultLogConfigPath);
  if (!logger) {
    std::puts("get logger error, agent exit");
    std::fflush(stdout);
    return 1;
  }
  if (!interactive) return Finish(logger, 0);

  auto lifecycle = std::make_shared<entry::AgentLifecycle>(logger);
  if (console) {
    base::Error err = parseErr;
    if (!err) err = entry::ConsoleRun(*logger, *lifecycle, platform::WaitForConsoleSignal);
    if (err) {
      logger->Criticalf("Run %v failed %v", entry::kAppName, err);
      return Finish(logger, 1, lifecycle->ModulesEnded());
    }
    return Finish(logger, 0, lifecycle->ModulesEnded());
  }

  entry::veltraTavAgentService service(logger, lifecycle);
  platform::DispatchResult result = platform::RunService(entry::kServiceName, service);
  return Finish(logger, result.exitStatus, lifecycle->ModulesEnded());
}
