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
#include <sys/inotify.h>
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
#include "support/program_tree.h"

namespace {

using namespace bench;
using Millis = std::chrono::duration<double, std::milli>;

constexpr auto kMemoryAt = std::chrono::seconds(5);
constexpr auto kFirstCallLimit = std::chrono::seconds(30);
constexpr double kGoal = 1.2;

struct Options : RunOptions {
  int rounds = 5;
  bool first_run = false;
};

enum class Kind { real, bare };

const char* kind_name(Kind kind) {
  return kind == Kind::real ? "real" : "bare";
}

// ---- processes -------------------------------------------------------------------------------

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
  // A save that fails shows up as a start without a previous run's files.
  (void)bw::save_state(state);
}

Sample run_once(Kind kind, const Options& options, const Display& display) {
  Sample sample;
  const fs::path root = make_temp_folder("bw-bench-startup");
  if (root.empty()) {
    sample.failure = "can't make a temporary folder";
    return sample;
  }
  std::string error;
  Session session = make_session(root, display, error);
  std::map<std::string, fs::path>& folders = session.folders;
  std::vector<std::string>& env = session.env;

  const fs::path watched = folders["HOME"] / "Documents" / "Brindlewick Box" / "For Claude";
  std::error_code ec;
  if (error.empty()) fs::create_directories(watched, ec);
  if (!error.empty() || ec) {
    sample.failure =
        !error.empty() ? error : "can't make " + watched.string() + ": " + ec.message();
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
    if ((measured && first_ms) || now >= give_up || has_exited(pid) || stop_requested()) break;
    const auto next = measured ? give_up : memory_at;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    pollfd p{inotify, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait + 1, 1, 100))) > 0) {
      const auto seen = Clock::now();
      alignas(inotify_event) char buffer[4096];
      if (::read(inotify, buffer, sizeof buffer) > 0 && !first_ms) {
        first_ms = Millis(seen - start).count();
        sample.first_cpu_ms = ticks_ms(tree_cpu_ticks(pid));
        sample.late = measured;
      }
    }
  }
  ::close(inotify);

  const bool died = has_exited(pid);
  const std::string ending = end_tree(pid, display.pid);  // also reaps what a dead one left
  sample.ending = died ? "ended by itself" : ending;

  if (stop_requested()) {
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

bool parse_options(int argc, char** argv, Options& options) {
  set_default_programs(options);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (read_run_option(argc, argv, i, options)) continue;
    if (a == "--rounds" && i + 1 < argc) {
      options.rounds = std::atoi(argv[++i]);
    } else if (a == "--first-run") {
      options.first_run = true;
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
  return programs_usable(options);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  const RunDisplay run = start_run();
  if (run.display.name.empty()) return 1;
  const Display& display = run.display;

  std::printf("bench_startup: %d rounds, %s, display %s, load average %.1f on %u cores\n",
              options.rounds,
              options.first_run ? "every start a first run (fresh folders)"
                                : "every start a normal one (settings.json written before it)",
              display.name.c_str(), load_average(), std::thread::hardware_concurrency());
  std::printf("program: %s\nbare:    %s\n", options.program.c_str(), options.bare.c_str());
  std::fflush(stdout);

  std::map<Kind, std::vector<Sample>> samples;
  int failures = 0;
  for (int round = 1; round <= options.rounds && !stop_requested(); ++round) {
    // Turns at going first, so that neither always starts on a machine the other just warmed.
    const Kind order[2] = {round % 2 ? Kind::real : Kind::bare,
                           round % 2 ? Kind::bare : Kind::real};
    for (Kind kind : order) {
      if (stop_requested()) break;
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
  end_run_display(run);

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
