// What the benches that start the real program share: its process tree as /proc shows it,
// starting a program in a session of its own, ending the whole tree, an Xvfb display of the
// bench's own, and fresh HOME and XDG_* folders for each start.
//
// The bench sets itself as child subreaper (prctl PR_SET_CHILD_SUBREAPER) before starting
// anything, so whatever a started tree leaves behind becomes its own to wait for; only its own
// unreaped children are ever signalled by id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ProcStat {
  pid_t pid = 0, ppid = 0, pgrp = 0, session = 0;
  std::uint64_t cpu_ticks = 0;  // user and system time, its own and its reaped children's
  char state = '?';
  std::string comm;
};

std::optional<ProcStat> read_stat(pid_t pid);
std::vector<ProcStat> all_processes();
// The root, its descendants, and whatever else runs in its session (it starts one of its own).
std::vector<ProcStat> process_tree(pid_t root);
// The CPU time of the whole tree so far, in clock ticks.
std::uint64_t tree_cpu_ticks(pid_t root);
// Clock ticks as milliseconds.
double ticks_ms(std::uint64_t ticks);

bool has_exited(pid_t pid);
bool wait_exit(pid_t pid, Clock::duration limit);

// Ends a started tree: SIGTERM to the root, then to its group while the root's zombie still
// holds the group's id; then reaps everything that was left to us, except `display_server`.
// Returns how the end went, for the report.
std::string end_tree(pid_t root, pid_t display_server);

// Starts argv in a session of its own, output to log, with env; returns its id or 0.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log, const fs::path& cwd);

// Our environment without the variables that tie a start to the user's own session.
std::vector<std::string> base_environment();

struct Display {
  pid_t pid = 0;
  std::string name;  // ":N", empty when the server did not come up
};
// An X server of the bench's own on a display number that no other uses (-displayfd), which
// keeps running as its clients come and go (-noreset).
Display start_display(const fs::path& log);
// Whether the server still runs and takes connections on its own socket.
bool display_answers(const Display& display);

// How many of these are WebKit's web processes (a page's content runs in one).
int count_web_processes(const std::vector<ProcStat>& processes);

// A fresh folder under the system's temporary folder, or an empty path.
fs::path make_temp_folder(const std::string& prefix);

// Fresh HOME and XDG_* folders (mode 0700) in one folder, and the environment that points at
// them and at the display: no session bus and NO_AT_BRIDGE=1, as in the end-to-end tests.
struct Session {
  std::map<std::string, fs::path> folders;  // by variable: HOME, XDG_DATA_HOME, ...
  std::vector<std::string> env;
};
// Empty `error` on success.
Session make_session(const fs::path& root, const Display& display, std::string& error);

// The data folder the program uses in a session.
fs::path data_dir(const Session& session);

double load_average();

// ---- a bench run

// Whether SIGINT or SIGTERM asked the run to stop (see start_run); the bench checks it between
// steps, and what it started is still ended.
bool stop_requested();

// The options every such bench takes: --program PATH (default: the real program in the build
// folder above the bench), --bare PATH (default: the bare window beside it), --keep (leave the
// temporary folders) and --verbose.
struct RunOptions {
  fs::path program;
  fs::path bare;
  bool keep = false;
  bool verbose = false;
};
void set_default_programs(RunOptions& options);
// Takes argv[i] (and its value, moving i on) when it is one of these; false when it is not.
bool read_run_option(int argc, char** argv, int& i, RunOptions& options);
// Makes both paths absolute; false, after saying which, when one is not a program.
bool programs_usable(RunOptions& options);

// Makes this process the subreaper of whatever it starts, turns SIGINT and SIGTERM into a
// request to stop, and starts the run's own Xvfb, its log in a fresh folder. An empty display
// name, after saying why, when it did not start; end_run_display ends it and removes the folder.
struct RunDisplay {
  Display display;
  fs::path folder;
};
RunDisplay start_run();
void end_run_display(const RunDisplay& run);

}  // namespace bench
