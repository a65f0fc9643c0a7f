#include "platform/opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/os_error.h"

extern char** environ;

namespace bw {
namespace {

// Starts `argv` found on PATH. The child gets no descriptor beyond 0-2 (a listening socket
// inherited by a long-lived viewer would keep the phone port busy after we quit), its own
// session, and default signal handling. Returns 0 or an errno value.
int spawn_detached(const std::vector<std::string>& args, pid_t& pid) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Waits for the child on a thread of its own so that it never lingers as a zombie.
void reap_in_background(pid_t pid) {
  auto reap = [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until we exit; nothing else is lost.
  }
}

}  // namespace

std::string opener_argument(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "./" + std::string(path);
}

Status open_with_desktop(std::string_view path) {
  const std::string argument = opener_argument(path);
  const std::vector<std::vector<std::string>> openers = {{"xdg-open", argument},
                                                         {"gio", "open", argument}};
  int first_error = 0;
  for (const auto& args : openers) {
    pid_t pid = 0;
    int rc = spawn_detached(args, pid);
    if (rc == 0) {
      reap_in_background(pid);
      return Status::success();
    }
    if (first_error == 0) first_error = rc;
    if (rc != ENOENT) break;  // only a missing program makes the next one worth trying
  }
  return fail(os_error_text(first_error));
}

}  // namespace bw
