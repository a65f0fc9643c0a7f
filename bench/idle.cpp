// What the program costs while nobody uses it: the CPU time (user and system, from /proc) of the
// whole process tree, the program and its WebKitWebProcess/WebKitNetworkProcess children, over
// a stretch of idle time, as percent of one core. In one run:
//   - the real program holding an inbox of 50, 5,000 and 100,000 notes (a linked phone, a
//     document chosen), started hidden (--hidden, as autostart does) and started shown, the page
//     asking for the unchanged state every 1.5 s while shown;
//   - the floor: a bare GTK 3 window holding one WebKitGTK 4.1 view (bench_startup_bare_window,
//     built beside this bench), hidden and shown, idle.
// Goals: hidden, at most the bare window's figure plus 0.5 point of a core, at every size; shown
// and unchanged, at most 5 % of a core at 100,000 notes. Each figure is printed with its ratio to
// the bare window in the same state and the points above it.
//
// A case counts only when it was measured: its process tree held a web process (the page's) at
// the start and at the end of the stretch, the program ran on, its X server still took
// connections, and a shown program's page asked for the state during it. Otherwise the case
// fails, says why, and no goal is called met; the bench then exits 1, as it does when a goal is
// not met.
//
// Run it on demand, not in CI (it needs Xvfb and takes about 12 minutes):
//   cmake --build build --target bench_idle brindlewick-pc
//   ./build/bench/bench_idle
// Options: --program PATH (default: ../brindlewick-pc from this bench), --bare PATH (default:
// bench_startup_bare_window beside this bench), --seconds N (the measured stretch, default 60),
// --settle N (seconds before it, counted from when the tree has calmed down after the page's
// first `state` call, default 15), --keep (leave the temporary folders), --verbose (CPU time by
// process).
//
// The data files are written before each start with the program's own writer: the inbox of
// made-up notes (titles, a few lines of text, some checklists, some already in the document,
// a few non-ASCII letters), a full log list, the settings of a linked phone and a document made
// by the program's own new-document writer. The bench also counts the page's `state` calls
// during the stretch: each one lists "$HOME/Documents/Brindlewick Box/For Claude", which the
// bench watches with inotify (see bench_startup).
//
// Every start gets fresh HOME and XDG_* folders; one Xvfb of the bench's own serves the whole
// run. Each start is ended with SIGTERM to the process, then to its group, and the bench waits
// (as a child subreaper) until every process of the tree is gone.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/data_files.h"
#include "core/settings_rules.h"
#include "core/time_text.h"
#include "document/new_doc.h"
#include "support/program_tree.h"

namespace {

using namespace bench;

constexpr double kHiddenPointsOverBare = 0.5;  // points of one core, at every size
constexpr double kShownGoal = 5.0;             // percent of one core, at the largest inbox
constexpr std::size_t kSizes[] = {50, 5000, 100000};
// The page's first `state` call (the bare window's one signal) comes within this; a start with
// 100,000 notes reads and draws them all first.
constexpr auto kFirstCallLimit = std::chrono::seconds(180);

struct Options : RunOptions {
  int seconds = 60;
  int settle = 15;
};

struct Case {
  bool real = false;
  std::size_t notes = 0;  // real only
  bool hidden = false;
};

std::string case_name(const Case& c) {
  std::string name = c.real ? std::to_string(c.notes) + " notes" : "bare window";
  return name + (c.hidden ? ", hidden" : ", shown");
}

struct Figure {
  bool ok = false;
  std::string failure;
  double percent = 0;  // of one core
  double seconds = 0;  // the stretch as measured
  int polls = 0;       // `state` calls during the stretch
  int web_processes = 0;
  std::map<std::string, double> percent_by_process;
};

// ---- the user's data ---------------------------------------------------------------------------

const char* const kWords[] = {
    "milk",     "bread",   "call",   "mum",     "about",   "the",     "garden",  "party",
    "tickets",  "for",     "Friday", "check",   "boiler",  "service", "book",    "dentist",
    "idea",     "chapter", "three",  "needs",   "a",       "better",  "ending",  "café",
    "Müller",   "invoice", "€120",   "paint",   "kitchen", "door",    "blue",    "green",
    "pick",     "up",      "kids",   "at",      "four",    "library", "return",  "naïve",
    "question", "ask",     "Sam",    "meeting", "notes",   "project", "budget",  "list",
    "cheese",   "apples",  "onions", "rice",    "holiday", "train",   "Tuesday", "forms",
    "passport", "renew",   "before", "June",    "bike",    "tyre",    "fix",     "and"};

std::string words(std::mt19937& rng, int from, int to) {
  std::uniform_int_distribution<int> count(from, to);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  for (int i = count(rng); i > 0; --i) {
    if (!out.empty()) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

// Notes as a phone sends them: most are a few lines of text, one in five a checklist; the
// older ones are mostly in the document already.
std::vector<bw::InNote> made_up_inbox(std::size_t count) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<bw::InNote> inbox;
  const std::int64_t first = 1704103200;  // Mon 1 Jan 2024, 10:00 UTC
  for (std::size_t i = 0; i < count; ++i) {
    bw::InNote entry;
    entry.id = i + 1;
    entry.ts = first + static_cast<std::int64_t>(i) * 1800 + percent(rng) * 7;
    entry.received = bw::short_time_text(bw::SystemTime(std::chrono::seconds(entry.ts)));
    entry.via = percent(rng) < 80 ? "wifi" : "internet";
    entry.note.title = words(rng, 2, 5);
    if (percent(rng) < 20) {
      entry.note.kind = "list";
      std::uniform_int_distribution<int> items(3, 8);
      for (int n = items(rng); n > 0; --n) {
        entry.note.items.push_back({words(rng, 1, 3), percent(rng) < 30});
      }
    } else {
      entry.note.kind = "text";
      std::uniform_int_distribution<int> lines(1, 4);
      for (int n = lines(rng); n > 0; --n) {
        if (!entry.note.text.empty()) entry.note.text += '\n';
        entry.note.text += words(rng, 6, 14);
      }
    }
    const bool older = i + 20 < count;
    if (percent(rng) < (older ? 70 : 10)) entry.added = "Phone notes.docx - " + entry.received;
    inbox.push_back(std::move(entry));
  }
  return inbox;
}

// The data files of a user whose phone is linked, with a document chosen, as the program's own
// writer leaves them. Empty on success, else what failed.
std::string write_user_data(const Session& session, std::size_t notes) {
  const fs::path doc = session.folders.at("HOME") / "Documents" / "Phone notes.docx";
  std::error_code ec;
  fs::create_directories(doc.parent_path(), ec);
  if (bw::Status made = bw::write_new_document(doc, false); !made.ok()) {
    return "can't make the document: " + made.error();
  }
  bw::AppState state;
  state.data_dir = data_dir(session);
  fs::create_directories(state.data_dir, ec);
  fs::permissions(state.data_dir, fs::perms::owner_all, ec);
  if (ec) return "can't make " + state.data_dir.string() + ": " + ec.message();
  state.settings.doc = doc.string();
  state.settings.linked = true;
  bw::apply_settings_rules(state.settings);
  state.inbox = made_up_inbox(notes);
  for (int i = 0; i < 60; ++i) {
    bw::push_log_line(state, 1, i % 3 ? "added" : "inbox",
                      i % 3 ? "Added to Phone notes.docx" : "In the Inbox");
  }
  if (bw::SaveReport saved = bw::save_state(state); !saved.ok()) return saved.text();
  return {};
}

// ---- one case ----------------------------------------------------------------------------------

// The `state` calls seen since the last look.
int count_opens(int inotify) {
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify, buffer, sizeof buffer);
    if (n <= 0) return opens;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Sleeps until `until` or a stop, counting the `state` calls meanwhile.
int wait_counting(int inotify, Clock::time_point until) {
  int opens = 0;
  while (!stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{inotify, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) > 0) {
      opens += count_opens(inotify);
    }
  }
  return opens;
}

// The page reads and draws the whole inbox after its first call, which takes a while with
// 100,000 notes: waits until the tree used less than a quarter of a core over a few seconds, or
// at most kQuietLimit, whichever is first (a tree that never calms down is then measured as it is).
constexpr auto kQuietLimit = std::chrono::seconds(300);
constexpr auto kQuietStep = std::chrono::seconds(5);
constexpr double kQuietShare = 0.25;

void wait_quiet(pid_t pid, int inotify) {
  const auto until = Clock::now() + kQuietLimit;
  while (!stop_requested() && !has_exited(pid) && Clock::now() < until) {
    const std::uint64_t before = tree_cpu_ticks(pid);
    wait_counting(inotify, Clock::now() + kQuietStep);
    const double used_ms = ticks_ms(tree_cpu_ticks(pid) - before);
    if (used_ms < kQuietShare * std::chrono::duration<double, std::milli>(kQuietStep).count()) {
      return;
    }
  }
}

struct TreeTicks {
  std::uint64_t total = 0;
  std::map<pid_t, ProcStat> by_pid;
};

TreeTicks tree_ticks(pid_t root) {
  TreeTicks t;
  for (const ProcStat& p : process_tree(root)) {
    t.total += p.cpu_ticks;
    t.by_pid[p.pid] = p;
  }
  return t;
}

Figure measure(const Case& c, const Options& options, const Display& display) {
  Figure figure;
  const fs::path root = make_temp_folder("bw-bench-idle");
  if (root.empty()) {
    figure.failure = "can't make a temporary folder";
    return figure;
  }
  std::string error;
  const Session session = make_session(root, display, error);
  const fs::path watched =
      session.folders.count("HOME")
          ? session.folders.at("HOME") / "Documents" / "Brindlewick Box" / "For Claude"
          : fs::path();
  std::error_code ec;
  if (error.empty()) fs::create_directories(watched, ec);
  if (error.empty() && ec) error = "can't make " + watched.string() + ": " + ec.message();
  if (error.empty() && c.real) error = write_user_data(session, c.notes);
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (error.empty() &&
      (inotify < 0 || ::inotify_add_watch(inotify, watched.c_str(), IN_OPEN) < 0)) {
    error = "can't watch the folder";
  }
  pid_t pid = 0;
  if (error.empty()) {
    std::vector<std::string> argv{c.real ? options.program.string() : options.bare.string()};
    if (c.hidden) argv.push_back("--hidden");
    if (!c.real) argv.push_back(watched.string());
    pid = spawn(argv, session.env, root / "output.log", session.folders.at("HOME"));
    if (pid == 0) error = "can't start";
  }

  if (pid != 0) {
    // The stretch starts a while after the page's first call: the start's work is done by then.
    const auto first_until = Clock::now() + kFirstCallLimit;
    while (!stop_requested() && !has_exited(pid) && Clock::now() < first_until &&
           wait_counting(inotify, Clock::now() + std::chrono::milliseconds(200)) == 0) {
    }
    if (has_exited(pid)) {
      error = "ended before its page asked for the state";
    } else if (Clock::now() >= first_until) {
      error = "the page never asked for the state";
    }
    if (error.empty()) {
      wait_quiet(pid, inotify);
      wait_counting(inotify, Clock::now() + std::chrono::seconds(options.settle));
    }
    const TreeTicks before = tree_ticks(pid);
    const int web_before = count_web_processes(process_tree(pid));
    const auto from = Clock::now();
    if (error.empty()) {
      figure.polls = wait_counting(inotify, from + std::chrono::seconds(options.seconds));
    }
    const TreeTicks after = tree_ticks(pid);
    figure.seconds = std::chrono::duration<double>(Clock::now() - from).count();
    figure.web_processes = count_web_processes(process_tree(pid));
    const bool died = has_exited(pid);
    const bool display_up = display_answers(display);
    const double wall_ms = figure.seconds * 1000;
    figure.percent = 100 * ticks_ms(after.total - std::min(after.total, before.total)) / wall_ms;
    for (const auto& [p, stat] : after.by_pid) {
      auto was = before.by_pid.find(p);
      const std::uint64_t earlier = was != before.by_pid.end() ? was->second.cpu_ticks : 0;
      const std::string name = p == pid ? "(the started program)" : stat.comm;
      figure.percent_by_process[name] +=
          100 * ticks_ms(stat.cpu_ticks - std::min(stat.cpu_ticks, earlier)) / wall_ms;
    }
    end_tree(pid, display.pid);
    if (!error.empty()) {
      // said above
    } else if (stop_requested()) {
      error = "stopped";
    } else if (died) {
      error = "ended before it was measured";
    } else if (!display_up) {
      error = "its display " + display.name + " is gone";
    } else if (web_before == 0 || figure.web_processes == 0) {
      error = "no web process in its tree: no page was measured";
    } else if (c.real && !c.hidden && figure.polls == 0) {
      error = "its page asked for no state while shown: the page did not run";
    } else {
      figure.ok = true;
    }
  }
  if (inotify >= 0) ::close(inotify);
  if (!figure.ok) {
    std::ifstream in(root / "output.log");
    std::stringstream text;
    text << in.rdbuf();
    figure.failure = error + (text.str().empty() ? "" : "; its output:\n" + text.str());
  }
  if (options.keep) {
    std::printf("  folders kept: %s\n", root.c_str());
  } else {
    fs::remove_all(root, ec);
  }
  return figure;
}

// ---- report ------------------------------------------------------------------------------------

bool parse_options(int argc, char** argv, Options& options) {
  set_default_programs(options);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (read_run_option(argc, argv, i, options)) continue;
    if (a == "--seconds" && has_value) {
      options.seconds = std::atoi(argv[++i]);
    } else if (a == "--settle" && has_value) {
      options.settle = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--program PATH] [--bare PATH] [--seconds N] [--settle N] [--keep] "
                   "[--verbose]\n",
                   argv[0]);
      return false;
    }
  }
  if (options.seconds < 1 || options.settle < 0) {
    std::fprintf(stderr, "--seconds needs a number of at least 1, --settle one of at least 0\n");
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

  std::printf(
      "bench_idle: %d s measured per case, %d s after the start's work, display %s, load "
      "average %.1f on %u cores\n",
      options.seconds, options.settle, display.name.c_str(), load_average(),
      std::thread::hardware_concurrency());
  std::printf("program: %s\nbare:    %s\n\n", options.program.c_str(), options.bare.c_str());
  std::printf("%-24s %11s %12s %7s %9s   %s\n", "case", "CPU % core", "state calls", "ratio",
              "over bare", "goal");
  std::fflush(stdout);

  // Hidden first, then shown, each with its own floor measured just before.
  std::vector<Case> cases;
  for (bool hidden : {true, false}) {
    cases.push_back({false, 0, hidden});
    for (std::size_t notes : kSizes) cases.push_back({true, notes, hidden});
  }
  std::map<bool, double> floor;  // the bare window's figure, by hidden
  int failures = 0;
  int missed = 0;
  for (const Case& c : cases) {
    if (stop_requested()) break;
    const Figure f = measure(c, options, display);
    if (!f.ok) {
      ++failures;
      std::printf("%-24s FAILED: %s\n", case_name(c).c_str(), f.failure.c_str());
      std::fflush(stdout);
      continue;
    }
    if (!c.real) floor[c.hidden] = f.percent;
    const auto base = floor.find(c.hidden);
    char ratio[32] = "", over[32] = "";
    if (c.real && base != floor.end()) {
      if (base->second > 0) std::snprintf(ratio, sizeof ratio, "%.1f", f.percent / base->second);
      std::snprintf(over, sizeof over, "%+.2f", f.percent - base->second);
    }
    std::string goal;
    char text[96] = "";
    if (c.real && c.hidden) {
      if (base == floor.end()) {
        std::snprintf(text, sizeof text, "<= bare %+.1f: can't tell, no bare window figure",
                      kHiddenPointsOverBare);
        ++failures;
      } else {
        const bool met = f.percent <= base->second + kHiddenPointsOverBare;
        std::snprintf(text, sizeof text, "<= bare %+.1f: %s", kHiddenPointsOverBare,
                      met ? "met" : "NOT MET");
        missed += met ? 0 : 1;
      }
    } else if (c.real && c.notes == kSizes[std::size(kSizes) - 1]) {
      const bool met = f.percent <= kShownGoal;
      std::snprintf(text, sizeof text, "<= %.0f%%: %s", kShownGoal, met ? "met" : "NOT MET");
      missed += met ? 0 : 1;
    }
    goal = text;
    std::printf("%-24s %11.2f %12d %7s %9s   %s\n", case_name(c).c_str(), f.percent, f.polls, ratio,
                over, goal.c_str());
    if (options.verbose) {
      for (const auto& [name, percent] : f.percent_by_process) {
        std::printf("    %-26s %6.2f %%\n", name.c_str(), percent);
      }
    }
    std::fflush(stdout);
  }
  end_run_display(run);
  std::printf(
      "\nCPU %% core: user and system time of the whole tree over the stretch, as percent of "
      "one core.\nratio, over bare: to the bare window in the same state, and the points above "
      "it. Load average now %.1f.\n",
      load_average());
  if (failures > 0) std::printf("%d case(s) not measured: no goal is met by them.\n", failures);
  if (stop_requested()) std::printf("Stopped before every case was measured.\n");
  return failures == 0 && missed == 0 && !stop_requested() ? 0 : 1;
}
