/*
 * Turns the arguments and environment into null-terminated arrays and hands them to posix_spawn,
 * which prepares streams, folder and signal mask in the child; the caller must reap the returned
 * process.
 */
#include "host_link/spawn_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

namespace hostlink {

pid_t SpawnAgent(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                 const std::string& workingDir, const std::string& outputFile, std::string& error) {
  if (argv.empty()) return error = "no program to start", -1;
  // No mistake of the agent may touch this machine's clock or power.
  static const std::string setpriv = "/usr/bin/setpriv";
  std::vector<std::string> args;
  // setpriv replaces itself with the program after "--", so the returned pid is still the agent's.
  if (::access(setpriv.c_str(), X_OK) == 0) args = {setpriv, "--bounding-set", "-sys_time,-sys_boot", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> argp;
  // Pointers are taken only once args is complete, since growing it could move the strings.
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  std::vector<std::string> env = envp;
  std::vector<char*> envArr;
  for (auto& s : env) envArr.push_back(s.data());
  envArr.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Comes after the opens, so a relative outputFile resolves against the caller's folder, not
  // workingDir.
  posix_spawn_file_actions_addchdir_np(&fa, workingDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec: SIGTERM blocked in the caller would otherwise stay blocked in the
  // agent.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envArr.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return error = "cannot start " + argv[0] + ": " + std::strerror(rc), -1;
  return pid;
}

}  // namespace hostlink
