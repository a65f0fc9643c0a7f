/*
 * Starts, watches and ends the process trees that the benches measure, all through /proc and plain
 * POSIX calls. start_run must come first: it makes the bench a child subreaper and installs the
 * stop handlers, then starts the one Xvfb that every start shares. Each start gets its folders and
 * environment from make_session and runs through spawn in a session of its own, so its pid is also
 * its session and group id. process_tree, tree_cpu_ticks and end_tree rely on that id. end_tree
 * keeps the root unreaped until its leftovers are gone, so the group id cannot be reused
 * meanwhile.
 */
#include "support/program_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/app_info.h"

extern char** environ;

namespace bench {
namespace {

// The limit for each wait in end_tree; one call can take up to three of them (SIGTERM, SIGKILL,
// then the leftovers).
constexpr auto kEndLimit = std::chrono::seconds(10);

// Set only by the handler from prepare_bench_process and read by stop_requested; sig_atomic_t
// keeps that write safe inside a signal handler.
volatile sig_atomic_t g_stop = 0;

// Our children other than those named: what a tree leaves behind with us as its subreaper.
std::vector<ProcStat> children_except(const std::set<pid_t>& except) {
  std::vector<ProcStat> out;
  const pid_t self = ::getpid();
  for (const ProcStat& p : all_processes()) {
    // Only direct children are listed: the bench is a subreaper, so what a tree orphans is
    // reparented here rather than to init.
    if (p.ppid == self && !except.count(p.pid)) out.push_back(p);
  }
  return out;
}

}  // namespace

// Reads the fields after the name in order: state, ppid, pgrp and session, then seven skipped,
// then utime, stime, cutime and cstime. cpu_ticks adds all four, so it includes children that the
// process has already waited for. A process gone meanwhile, or a line cut short, gives nullopt.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name may hold spaces and parentheses: it ends at the last ')'.
  std::size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.pid = pid;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  rest >> s.state >> s.ppid >> s.pgrp >> s.session;
  std::uint64_t skipped = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
  for (int i = 0; i < 7; ++i) rest >> skipped;  // tty_nr ... cmajflt
  rest >> utime >> stime >> cutime >> cstime;
  if (!rest) return std::nullopt;
  s.cpu_ticks = utime + stime + cutime + cstime;
  return s;
}

// Only the numeric entries of /proc are processes; one that ends between the listing and read_stat
// is simply left out.
std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto s = read_stat(static_cast<pid_t>(std::stoi(name)))) out.push_back(*s);
  }
  return out;
}

// Membership is by parent or by session id equal to the root, so an orphan that was reparented to
// the bench still counts. The pass repeats until nothing is added, because a grandchild can be
// listed before its parent. Zombies stay members, so their children are still found, but they are
// left out of the result.
std::vector<ProcStat> process_tree(pid_t root) {
  std::vector<ProcStat> all = all_processes();
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcStat& p : all) {
      if ((members.count(p.ppid) || p.session == root) && members.insert(p.pid).second) grew = true;
    }
  }
  std::vector<ProcStat> tree;
  for (const ProcStat& p : all) {
    if (members.count(p.pid) && p.state != 'Z') tree.push_back(p);
  }
  return tree;
}

// Works only for the bench's own children; with WNOHANG, a child still running leaves si_pid at 0,
// hence the check.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves it a zombie: its id (and its group's id) stay taken until it is reaped.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Polls every 20 ms; false means the limit passed with the process still running.
bool wait_exit(pid_t pid, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!has_exited(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Returns "clean" unless a time-out forced a SIGKILL. killpg is sent only after the root has
// exited, and the root is reaped last, so until then its pid is still taken as a group id and the
// signal cannot reach an unrelated group.
std::string end_tree(pid_t root, pid_t display_server) {
  std::string how = "clean";
  ::kill(root, SIGTERM);
  if (!wait_exit(root, kEndLimit)) {
    how = "killed after SIGTERM time-out";
    ::kill(root, SIGKILL);
    wait_exit(root, kEndLimit);
  }
  ::killpg(root, SIGTERM);
  // The root is left as a zombie until the end; the display server is also a child of the bench
  // and must outlive every start. For the display itself, 0 is passed, which matches no child.
  const std::set<pid_t> keep{root, display_server};
  const auto until = Clock::now() + kEndLimit;
  for (;;) {
    std::vector<ProcStat> left = children_except(keep);
    bool alive = false;
    for (const ProcStat& p : left) {
      if (p.state == 'Z') {
        ::waitpid(p.pid, nullptr, WNOHANG);
      } else {
        alive = true;
      }
    }
    if (!alive) break;
    if (Clock::now() >= until) {
      how = "children killed after time-out";
      // Zombies in the list get SIGKILL too, which does them no harm; the blocking waitpid then
      // reaps each one.
      for (const ProcStat& p : left) ::kill(p.pid, SIGKILL);
      for (const ProcStat& p : left) ::waitpid(p.pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::waitpid(root, nullptr, 0);
  return how;
}

// stdin comes from /dev/null, and stdout and stderr are appended to the log. Failure prints the
// reason and returns 0, which callers take as not started. posix_spawn does not search PATH, so
// argv[0] must be a path.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log, const fs::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Applied after the open above, so descriptor 2 shares the log with descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored disposition survives exec, and the bench ignores SIGPIPE, so these are reset to
  // default; the mask is cleared for the same reason.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "can't start %s: %s\n", argv[0].c_str(), std::strerror(err));
    return 0;
  }
  return pid;
}

// make_session adds HOME, the XDG folders, TMPDIR, DISPLAY and NO_AT_BRIDGE back with values of
// its own; WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and USERPROFILE stay unset.
std::vector<std::string> base_environment() {
  static const char* const kDropped[] = {"HOME",
                                         "XDG_DATA_HOME",
                                         "XDG_CONFIG_HOME",
                                         "XDG_CACHE_HOME",
                                         "XDG_STATE_HOME",
                                         "XDG_RUNTIME_DIR",
                                         "TMPDIR",
                                         "DISPLAY",
                                         "WAYLAND_DISPLAY",
                                         "DBUS_SESSION_BUS_ADDRESS",
                                         "NO_AT_BRIDGE",
                                         "USERPROFILE"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var = *e;
    std::string_view name = var.substr(0, var.find('='));
    bool dropped = false;
    for (const char* d : kDropped) dropped = dropped || name == d;
    if (!dropped) env.emplace_back(var);
  }
  return env;
}

// Xvfb picks a free display and writes its number with a newline to the descriptor given by
// -displayfd. For example, "7\n" gives ":7". On failure the pid comes back with an empty name, so
// the caller can still end the server.
Display start_display(const fs::path& log) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_t pid = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-screen",
                     "0", "1280x1024x24", "-nolisten", "tcp"},
                    base_environment(), log, {});
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (pid != 0 && Clock::now() < until && number.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return {pid, ""};
  return {pid, ":" + number.substr(0, number.find('\n'))};
}

bool display_answers(const Display& display) {
  if (display.pid == 0 || display.name.size() < 2 || has_exited(display.pid)) return false;
  // The server's abstract socket, which clients try first: no other server in this network
  // namespace can hold that name while ours runs. The socket file beside it can be another's:
  // a server in a namespace of its own (an end-to-end test's) finds the name free there,
  // replaces the file and removes it when it ends, while our clients still reach ours.
  const std::string name = "/tmp/.X11-unix/X" + display.name.substr(1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name needs one byte more than its length for the leading zero of an abstract address.
  if (name.size() + 1 > sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  // An abstract address is exactly as long as the bytes given, without a trailing zero.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return connected;
}

int count_web_processes(const std::vector<ProcStat>& processes) {
  int count = 0;
  for (const ProcStat& p : processes) {
    // The kernel keeps 15 bytes of a name: "WebKitWebProces".
    if (std::string_view(p.comm).starts_with("WebKitWebProc")) ++count;
  }
  return count;
}

std::uint64_t tree_cpu_ticks(pid_t root) {
  std::uint64_t ticks = 0;
  // Zombies are not counted, and their time is counted only once their parent reaps them, through
  // cutime.
  for (const ProcStat& p : process_tree(root)) ticks += p.cpu_ticks;
  return ticks;
}

double ticks_ms(std::uint64_t ticks) {
  // For example, with 100 ticks a second, 250 ticks give 2500 ms.
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

fs::path make_temp_folder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place and creates the folder with owner-only access; an empty path
  // means failure.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// On a failure it returns early with error set and only the folders made so far, so callers must
// check error before using the session.
Session make_session(const fs::path& root, const Display& display, std::string& error) {
  static const char* const kFolders[][2] = {{"HOME", "home"},
                                            {"XDG_DATA_HOME", "data"},
                                            {"XDG_CONFIG_HOME", "config"},
                                            {"XDG_CACHE_HOME", "cache"},
                                            {"XDG_STATE_HOME", "state"},
                                            {"XDG_RUNTIME_DIR", "runtime"},
                                            {"TMPDIR", "tmp"}};
  Session session;
  session.env = base_environment();
  std::error_code ec;
  for (const auto& [name, leaf] : kFolders) {
    fs::path folder = root / leaf;
    fs::create_directories(folder, ec);
    // The XDG base directory rules require the runtime folder to be owner-only; the same is
    // applied to all of them.
    if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
    if (ec) {
      error = "can't make the folders in " + root.string() + ": " + ec.message();
      return session;
    }
    session.folders[name] = folder;
    session.env.push_back(std::string(name) + "=" + folder.string());
  }
  session.env.push_back("DISPLAY=" + display.name);
  session.env.push_back("NO_AT_BRIDGE=1");
  error.clear();
  return session;
}

fs::path data_dir(const Session& session) {
  // at() throws if the session lacks XDG_DATA_HOME, as one cut short by a failure can.
  return session.folders.at("XDG_DATA_HOME") / bw::kIdentifier;
}

double load_average() {
  double load = 0;
  // The first field of /proc/loadavg, the one-minute average; 0 if it can't be read.
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

namespace {

void prepare_bench_process() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  // The handler only sets the flag. Interrupted waits such as poll return early, and the loops
  // check stop_requested.
  stop.sa_handler = [](int) { g_stop = 1; };
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
}

}  // namespace

bool stop_requested() {
  return g_stop != 0;
}

void set_default_programs(RunOptions& options) {
  // Both paths come from the bench's own executable: the program one folder up, the bare window
  // beside it.
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  options.program = here.parent_path() / "brindlewick-pc";
  options.bare = here / "bench_startup_bare_window";
}

// Consumes the option and, for --program and --bare, advances i past its value. A value option
// without a following argument returns false, so the caller prints its usage.
bool read_run_option(int argc, char** argv, int& i, RunOptions& options) {
  const std::string_view a = argv[i];
  const bool has_value = i + 1 < argc;
  if (a == "--program" && has_value) {
    options.program = argv[++i];
  } else if (a == "--bare" && has_value) {
    options.bare = argv[++i];
  } else if (a == "--keep") {
    options.keep = true;
  } else if (a == "--verbose") {
    options.verbose = true;
  } else {
    return false;
  }
  return true;
}

bool programs_usable(RunOptions& options) {
  // Made absolute because spawn changes into the start's HOME before exec, where a relative path
  // would no longer resolve.
  options.program = fs::absolute(options.program);
  options.bare = fs::absolute(options.bare);
  for (const fs::path& p : {options.program, options.bare}) {
    if (::access(p.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "not a program: %s\n", p.c_str());
      return false;
    }
  }
  return true;
}

RunDisplay start_run() {
  prepare_bench_process();
  RunDisplay run;
  run.folder = make_temp_folder("bw-bench-display");
  if (run.folder.empty()) {
    std::fprintf(stderr, "can't make a temporary folder\n");
    return run;
  }
  run.display = start_display(run.folder / "xvfb.log");
  if (run.display.name.empty()) {
    std::fprintf(stderr, "Xvfb did not start (log in %s)\n", run.folder.c_str());
    // The pid is set to 0 so end_run_display won't end the server twice; main returns without
    // calling it, so the log folder stays.
    if (run.display.pid != 0) end_tree(run.display.pid, 0);  // the log stays for a look
    run.display.pid = 0;
  }
  return run;
}

void end_run_display(const RunDisplay& run) {
  if (run.display.pid != 0) end_tree(run.display.pid, 0);
  std::error_code ignored;
  if (!run.folder.empty()) fs::remove_all(run.folder, ignored);
}

}  // namespace bench
