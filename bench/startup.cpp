// Start-up of the real program against a bare GTK 3 window holding one WebKitGTK 4.1 view that
// posts one script message at load (bench_startup_bare_window, built beside this bench). In one
// run, several rounds, the two taking turns at going first:
//   - the time from exec to the page's first `state` call (the bare window: to its one message);
//   - the proportional memory (PSS, /proc/<pid>/smaps_rollup) of the whole process tree, the
//     program and its WebKitWebProcess/WebKitNetworkProcess children, 5 s after the start.
// Prints medians with min and max per figure and the ratios real/bare (goal: at most 1.2), both
// the ratio of the medians and the median of the ratios within a round. Two more figures help to
// read them on a busy machine: the CPU time of the tree up to the first call (less hit by load
// than wall time), and the tree's resident pages counted once each (its PSS were it alone:
// other WebKit programs running on the machine share library pages and so lower the PSS).
//
// Run it on demand, not in CI (it needs Xvfb and takes about 10 s a start):
//   cmake --build build --target bench_startup brindlewick-pc
//   ./build/bench/bench_startup --program build/brindlewick-pc --rounds 5
// Options: --program PATH (default: ../brindlewick-pc from this bench), --bare PATH (default:
// bench_startup_bare_window beside this bench), --rounds N (default 5), --first-run (every start
// is a first run; by default settings.json is written before each start, so every start is a
// normal one), --keep (leave the temporary folders for a look), --verbose (one line per start).
//
// How the first `state` call is seen without a hook in the program: `state` counts the entries
// of "$HOME/Documents/Brindlewick Box/For Claude", and nothing else in start-up opens that folder
// (checked with strace -f -k; writes there happen only when the phone or the relay delivers).
// The bench creates the folder and watches it with inotify for IN_OPEN. The bare window opens
// the same folder from its message handler, so both are seen the same way.
//
// Every start gets fresh HOME and XDG_* folders; one Xvfb serves the whole run; the session bus
// is left out and NO_AT_BRIDGE=1, as in the end-to-end tests. Each start is ended with SIGTERM to
// the process, then to its group, and the bench waits (as a child subreaper) until every process
// of the tree is gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/app_info.h"
#include "core/app_state.h"
#include "core/data_files.h"
#include "core/settings_rules.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr auto kMemoryAt = std::chrono::seconds(5);
constexpr auto kFirstCallLimit = std::chrono::seconds(30);
constexpr auto kEndLimit = std::chrono::seconds(10);
constexpr double kGoal = 1.2;

// Ctrl+C stops the run between checks; what was started is still ended and waited for.
volatile sig_atomic_t g_stop = 0;

struct Options {
  fs::path program;
  fs::path bare;
  int rounds = 5;
  bool first_run = false;
  bool keep = false;
  bool verbose = false;
};

enum class Kind { real, bare };

const char* kind_name(Kind kind) {
  return kind == Kind::real ? "real" : "bare";
}

// ---- processes -------------------------------------------------------------------------------

struct ProcStat {
  pid_t pid = 0, ppid = 0, pgrp = 0, session = 0;
  std::uint64_t cpu_ticks = 0;  // user and system time, its own and its reaped children's
  char state = '?';
  std::string comm;
};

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

// The root, its descendants, and whatever else runs in its session (it starts one of its own).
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

struct Memory {
  double pss_kib = 0, private_kib = 0;
};

std::optional<Memory> read_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  Memory m;
  std::string key;
  double value = 0;
  std::string unit;
  bool seen = false;
  while (in >> key) {
    if (key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> value >> unit;
      if (key == "Pss:") {
        m.pss_kib += value;
        seen = true;
      } else {
        m.private_kib += value;
      }
    } else {
      std::string skipped;
      std::getline(in, skipped);
    }
  }
  if (!seen) return std::nullopt;
  return m;
}

// The physical pages the tree maps, each counted once: the PSS the tree would have if nothing
// outside it mapped the same pages. Other WebKit programs on the machine share library pages
// with the tree and so lower its PSS (and its private figure) by an amount that changes from
// start to start. Reading page frame numbers needs root; without it there is no figure.
std::optional<double> distinct_resident_kib(const std::vector<ProcStat>& tree) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::unordered_set<std::uint64_t> frames;
  std::vector<std::uint64_t> entries(4096);
  for (const ProcStat& p : tree) {
    const std::string dir = "/proc/" + std::to_string(p.pid);
    std::ifstream smaps(dir + "/smaps");
    const int pagemap = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (!smaps || pagemap < 0) {
      if (pagemap >= 0) ::close(pagemap);
      continue;  // gone meanwhile
    }
    std::uint64_t from = 0, to = 0;
    std::string line;
    bool denied = false;
    while (!denied && std::getline(smaps, line)) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (first.empty()) continue;
      if (first.back() != ':') {  // a mapping's header: "from-to perms ..."
        std::size_t dash = first.find('-');
        from = std::stoull(first.substr(0, dash), nullptr, 16);
        to = std::stoull(first.substr(dash + 1), nullptr, 16);
        continue;
      }
      std::uint64_t rss = 0;
      if (first != "Rss:" || !(words >> rss) || rss == 0) continue;
      for (std::uint64_t at = from / page; at < to / page && !denied;) {
        const std::size_t n = std::min<std::uint64_t>(entries.size(), to / page - at);
        const ssize_t got = ::pread(pagemap, entries.data(), n * sizeof(std::uint64_t),
                                    static_cast<off_t>(at * sizeof(std::uint64_t)));
        if (got <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(std::uint64_t); ++i) {
          const std::uint64_t e = entries[i];
          if (!(e >> 63 & 1)) continue;  // not present
          const std::uint64_t frame = e & ((std::uint64_t{1} << 55) - 1);
          if (frame == 0) denied = true;
          frames.insert(frame);
        }
        at += n;
      }
    }
    ::close(pagemap);
    if (denied) return std::nullopt;
  }
  return static_cast<double>(frames.size()) * static_cast<double>(page) / 1024;
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves it a zombie: its id (and its group's id) stay taken until it is reaped.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool wait_exit(pid_t pid, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!has_exited(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Our children other than those named: what a tree leaves behind with us as its subreaper.
std::vector<ProcStat> children_except(const std::set<pid_t>& except) {
  std::vector<ProcStat> out;
  const pid_t self = ::getpid();
  for (const ProcStat& p : all_processes()) {
    if (p.ppid == self && !except.count(p.pid)) out.push_back(p);
  }
  return out;
}

// Ends a started tree: SIGTERM to the root, then to its group while the root's zombie still
// holds the group's id; then reaps everything that was left to us. Only our own unreaped
// children are ever signalled by id. Returns how the end went, for the report.
std::string end_tree(pid_t root, pid_t display_server) {
  std::string how = "clean";
  ::kill(root, SIGTERM);
  if (!wait_exit(root, kEndLimit)) {
    how = "killed after SIGTERM time-out";
    ::kill(root, SIGKILL);
    wait_exit(root, kEndLimit);
  }
  ::killpg(root, SIGTERM);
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
      for (const ProcStat& p : left) ::kill(p.pid, SIGKILL);
      for (const ProcStat& p : left) ::waitpid(p.pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::waitpid(root, nullptr, 0);
  return how;
}

// Starts argv in a session of its own, output to log, with env; returns its id or 0.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log, const fs::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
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

struct Display {
  pid_t pid = 0;
  std::string name;
};

Display start_display(const fs::path& log) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_t pid = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     "1280x1024x24", "-nolisten", "tcp"},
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

// ---- one start -------------------------------------------------------------------------------

struct Sample {
  int round = 0;
  bool ok = false;
  std::string failure;
  double first_ms = 0;
  double first_cpu_ms = 0;  // CPU time of the tree up to the first call: less hit by load
  bool late = false;        // the first call came after the memory figures were taken
  Memory total;
  std::optional<double> alone_kib;           // distinct resident pages of the tree
  std::map<std::string, Memory> by_process;  // summed per process name
  std::string ending;
};

// A normal start: the data files as a previous run leaves them, made by the program's own writer.
void write_previous_run(const fs::path& data_home) {
  bw::AppState state;
  state.data_dir = data_home / bw::kIdentifier;
  std::error_code ec;
  fs::create_directories(state.data_dir, ec);
  fs::permissions(state.data_dir, fs::perms::owner_all, ec);
  state.settings.autostart = true;
  bw::apply_settings_rules(state.settings);
  bw::save_state(state);
}

Sample run_once(Kind kind, const Options& options, const Display& display) {
  Sample sample;
  std::string pattern = (fs::temp_directory_path() / "bw-bench-startup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    sample.failure = "can't make a temporary folder";
    return sample;
  }
  const fs::path root = pattern;
  std::vector<std::string> env = base_environment();
  std::map<std::string, fs::path> folders;
  static const char* const kFolders[][2] = {{"HOME", "home"},
                                            {"XDG_DATA_HOME", "data"},
                                            {"XDG_CONFIG_HOME", "config"},
                                            {"XDG_CACHE_HOME", "cache"},
                                            {"XDG_STATE_HOME", "state"},
                                            {"XDG_RUNTIME_DIR", "runtime"},
                                            {"TMPDIR", "tmp"}};
  std::error_code ec;
  for (const auto& [name, leaf] : kFolders) {
    fs::path folder = root / leaf;
    fs::create_directories(folder, ec);
    if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
    if (ec) break;
    folders[name] = folder;
    env.push_back(std::string(name) + "=" + folder.string());
  }
  env.push_back("DISPLAY=" + display.name);
  env.push_back("NO_AT_BRIDGE=1");

  const fs::path watched = folders["HOME"] / "Documents" / "Brindlewick Box" / "For Claude";
  if (!ec) fs::create_directories(watched, ec);
  if (ec) {
    sample.failure = "can't make the folders in " + root.string() + ": " + ec.message();
    fs::remove_all(root, ec);
    return sample;
  }
  if (kind == Kind::real && !options.first_run) write_previous_run(folders["XDG_DATA_HOME"]);

  int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0 || ::inotify_add_watch(inotify, watched.c_str(), IN_OPEN) < 0) {
    sample.failure = "can't watch the folder";
    if (inotify >= 0) ::close(inotify);
    return sample;
  }

  std::vector<std::string> argv;
  if (kind == Kind::real) {
    argv = {options.program.string()};
  } else {
    argv = {options.bare.string(), watched.string()};
  }
  const fs::path log = root / "output.log";
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, env, log, folders["HOME"]);
  if (pid == 0) {
    ::close(inotify);
    sample.failure = "can't start";
    return sample;
  }

  std::optional<double> first_ms;
  bool measured = false;
  const auto memory_at = start + kMemoryAt;
  const auto give_up = start + kFirstCallLimit;
  for (;;) {
    const auto now = Clock::now();
    if (!measured && now >= memory_at) {
      const std::vector<ProcStat> tree = process_tree(pid);
      for (const ProcStat& p : tree) {
        std::optional<Memory> m = read_memory(p.pid);
        if (!m) continue;
        const std::string name = p.pid == pid ? "(the started program)" : p.comm;
        sample.total.pss_kib += m->pss_kib;
        sample.total.private_kib += m->private_kib;
        sample.by_process[name].pss_kib += m->pss_kib;
        sample.by_process[name].private_kib += m->private_kib;
      }
      sample.alone_kib = distinct_resident_kib(tree);
      measured = true;
    }
    if ((measured && first_ms) || now >= give_up || has_exited(pid) || g_stop) break;
    const auto next = measured ? give_up : memory_at;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    pollfd p{inotify, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait + 1, 1, 100))) > 0) {
      const auto seen = Clock::now();
      alignas(inotify_event) char buffer[4096];
      if (::read(inotify, buffer, sizeof buffer) > 0 && !first_ms) {
        first_ms = Millis(seen - start).count();
        std::uint64_t ticks = 0;
        for (const ProcStat& t : process_tree(pid)) ticks += t.cpu_ticks;
        sample.first_cpu_ms =
            1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        sample.late = measured;
      }
    }
  }
  ::close(inotify);

  const bool died = has_exited(pid);
  const std::string ending = end_tree(pid, display.pid);  // also reaps what a dead one left
  sample.ending = died ? "ended by itself" : ending;

  if (g_stop) {
    sample.failure = "stopped";
  } else if (died) {
    sample.failure = "ended before it was measured";
  } else if (!first_ms) {
    sample.failure = "no first call within 30 s";
  } else if (!measured || sample.total.pss_kib <= 0) {
    sample.failure = "no memory figures";
  } else {
    sample.ok = true;
    sample.first_ms = *first_ms;
  }
  if (!sample.ok) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    sample.failure += "; its output:\n" + text.str();
  }
  std::error_code ignored;
  if (!options.keep) fs::remove_all(root, ignored);
  if (options.keep) std::printf("  folders kept: %s\n", root.c_str());
  return sample;
}

// ---- report ----------------------------------------------------------------------------------

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::string show(const Spread& s, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f [%.*f..%.*f]", decimals, s.median, decimals, s.min,
                decimals, s.max);
  return text;
}

void print_row(const char* figure, const Spread& real, const Spread& bare, double paired,
               int decimals) {
  const double ratio = bare.median > 0 ? real.median / bare.median : 0;
  std::printf("%-34s %-24s %-24s %6.2f %7.2f   %s\n", figure, show(real, decimals).c_str(),
              show(bare, decimals).c_str(), ratio, paired, ratio <= kGoal ? "met" : "not met");
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

bool parse_options(int argc, char** argv, Options& options) {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  options.program = here.parent_path() / "brindlewick-pc";
  options.bare = here / "bench_startup_bare_window";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--program" && has_value) {
      options.program = argv[++i];
    } else if (a == "--bare" && has_value) {
      options.bare = argv[++i];
    } else if (a == "--rounds" && has_value) {
      options.rounds = std::atoi(argv[++i]);
    } else if (a == "--first-run") {
      options.first_run = true;
    } else if (a == "--keep") {
      options.keep = true;
    } else if (a == "--verbose") {
      options.verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--program PATH] [--bare PATH] [--rounds N] [--first-run] [--keep] "
                   "[--verbose]\n",
                   argv[0]);
      return false;
    }
  }
  if (options.rounds < 1) {
    std::fprintf(stderr, "--rounds needs a number of at least 1\n");
    return false;
  }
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  // Whatever a started tree leaves behind becomes ours to wait for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stop = 1; };
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);

  std::string pattern = (fs::temp_directory_path() / "bw-bench-display-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path display_dir = pattern;
  const Display display = start_display(display_dir / "xvfb.log");
  if (display.name.empty()) {
    std::fprintf(stderr, "Xvfb did not start (log in %s)\n", display_dir.c_str());
    if (display.pid != 0) end_tree(display.pid, 0);
    return 1;
  }

  std::printf("bench_startup: %d rounds, %s, display %s, load average %.1f on %u cores\n",
              options.rounds,
              options.first_run ? "every start a first run (fresh folders)"
                                : "every start a normal one (settings.json written before it)",
              display.name.c_str(), load_average(), std::thread::hardware_concurrency());
  std::printf("program: %s\nbare:    %s\n", options.program.c_str(), options.bare.c_str());
  std::fflush(stdout);

  std::map<Kind, std::vector<Sample>> samples;
  int failures = 0;
  for (int round = 1; round <= options.rounds && !g_stop; ++round) {
    // Turns at going first, so that neither always starts on a machine the other just warmed.
    const Kind order[2] = {round % 2 ? Kind::real : Kind::bare,
                           round % 2 ? Kind::bare : Kind::real};
    for (Kind kind : order) {
      if (g_stop) break;
      Sample s = run_once(kind, options, display);
      s.round = round;
      if (!s.ok) {
        ++failures;
        std::printf("round %d %s: FAILED: %s\n", round, kind_name(kind), s.failure.c_str());
      } else if (options.verbose) {
        std::printf(
            "round %d %s: first call %.0f ms (CPU %.0f ms)%s, PSS %.1f MiB, private %.1f MiB, "
            "pages once %.1f MiB (end: %s)\n",
            round, kind_name(kind), s.first_ms, s.first_cpu_ms, s.late ? " after 5 s" : "",
            s.total.pss_kib / 1024, s.total.private_kib / 1024, s.alone_kib.value_or(0) / 1024,
            s.ending.c_str());
        for (const auto& [name, m] : s.by_process) {
          std::printf("    %-24s PSS %7.1f MiB  private %7.1f MiB\n", name.c_str(),
                      m.pss_kib / 1024, m.private_kib / 1024);
        }
      }
      std::fflush(stdout);
      if (s.ok) samples[kind].push_back(std::move(s));
    }
  }
  end_tree(display.pid, 0);
  std::error_code ignored;
  fs::remove_all(display_dir, ignored);

  if (samples[Kind::real].empty() || samples[Kind::bare].empty()) {
    std::printf("no figures: every start of one side failed\n");
    return 1;
  }
  // Per figure: each side's spread, the ratio of the medians, and the median of the ratios
  // within a round (the two starts of a round share the machine's load of the moment).
  auto row = [&](const char* name, auto get, int decimals) {
    std::vector<double> real, bare, paired;
    for (const Sample& s : samples[Kind::real]) real.push_back(get(s));
    for (const Sample& s : samples[Kind::bare]) bare.push_back(get(s));
    for (const Sample& r : samples[Kind::real]) {
      for (const Sample& b : samples[Kind::bare]) {
        if (r.round == b.round && get(b) > 0) paired.push_back(get(r) / get(b));
      }
    }
    print_row(name, spread(real), spread(bare), spread(paired).median, decimals);
  };
  auto first = [](const Sample& s) { return s.first_ms; };
  auto cpu = [](const Sample& s) { return s.first_cpu_ms; };
  auto pss = [](const Sample& s) { return s.total.pss_kib / 1024; };
  auto alone = [](const Sample& s) { return s.alone_kib.value_or(0) / 1024; };
  bool have_alone = true;
  for (Kind kind : {Kind::real, Kind::bare}) {
    for (const Sample& s : samples[kind]) have_alone = have_alone && s.alone_kib.has_value();
  }

  std::printf("\nstarts measured: real %zu, bare %zu, failed %d; load average now %.1f\n",
              samples[Kind::real].size(), samples[Kind::bare].size(), failures, load_average());
  std::printf("%-34s %-24s %-24s %6s %7s   goal: ratio <= %.1f\n", "figure: median [min..max]",
              "real", "bare", "ratio", "paired", kGoal);
  row("exec to first state call, ms", first, 0);
  row("CPU time of the tree till then, ms", cpu, 0);
  row("PSS of the tree at 5 s, MiB", pss, 1);
  if (have_alone) row("the tree's pages, each once, MiB", alone, 1);
  std::printf("ratio: of the medians; paired: median of the ratios within a round.\n");
  if (have_alone) {
    std::printf(
        "The tree's pages: its resident pages counted once each, its PSS were it alone on the\n"
        "machine (other WebKit programs running here lower PSS by sharing library pages).\n");
  }

  int late = 0;
  for (Kind kind : {Kind::real, Kind::bare}) {
    for (const Sample& s : samples[kind]) late += s.late ? 1 : 0;
  }
  if (late > 0) {
    std::printf(
        "warning: %d starts made their first call only after 5 s; their memory figures "
        "are from before the page ran (a busy machine?)\n",
        late);
  }

  // Where the memory is: PSS per process name, median over the starts that had it.
  std::printf("\nPSS at 5 s by process, MiB (median [min..max])\n");
  for (Kind kind : {Kind::real, Kind::bare}) {
    std::set<std::string> names;
    for (const Sample& s : samples[kind]) {
      for (const auto& entry : s.by_process) names.insert(entry.first);
    }
    for (const std::string& name : names) {
      std::vector<double> values;
      for (const Sample& s : samples[kind]) {
        if (auto it = s.by_process.find(name); it != s.by_process.end()) {
          values.push_back(it->second.pss_kib / 1024);
        }
      }
      std::printf("  %-5s %-24s %s (in %zu of %zu starts)\n", kind_name(kind), name.c_str(),
                  show(spread(values), 1).c_str(), values.size(), samples[kind].size());
    }
  }
  return failures == 0 ? 0 : 1;
}
