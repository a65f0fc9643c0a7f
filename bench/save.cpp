// One save_state of a state with 50, 5,000, 20,000 and 100,000 inbox notes (ordinary notes: a
// title, one to six lines of prose, a fifth of them checklists, a third already in the document,
// a little non-ASCII), split into its parts: building the five texts, writing them to temporary
// files (the two interleave, piece by piece), fsync, close and rename with the folder's sync.
// Each part is timed alone by doing what save_state does step by step; save_state itself is
// timed whole beside it. Prints the median of
// each, its share of the parts' sum, and the ratio of every size to the 50-note state measured
// in the same run.
//
// Usage: bench_save [work folder] [--runs N]
//   (default folder: a fresh one under the current folder, so that fsync meets a real disk; a
//   folder in a tmpfs would hide the sync)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/data_files.h"
#include "core/fd_io.h"
#include "core/json_write.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::array<std::size_t, 4> kSizes = {50, 5000, 20000, 100000};
constexpr std::array<const char*, 5> kFiles = {"settings.json", "pending.json", "log.json",
                                               "inbox.json", "outbox.json"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the state ----

constexpr const char* kWords[] = {
    "the",     "a",      "to",       "and",    "of",        "in",      "for",      "on",
    "call",    "ring",   "email",    "ask",    "remind",    "book",    "buy",      "pick up",
    "pay",     "check",  "fix",      "send",   "meet",      "plan",    "milk",     "bread",
    "eggs",    "coffee", "tea",      "stamps", "plumber",   "dentist", "garage",   "school",
    "library", "bank",   "vet",      "Zoë",    "café",      "Priya",   "Tom",      "Jonas",
    "boiler",  "kettle", "fence",    "garden", "Monday",    "Friday",  "tomorrow", "week",
    "next",    "soon",   "tonight",  "party",  "dinner",    "ticket",  "passport", "form",
    "invoice", "report", "slides",   "budget", "insurance", "MOT",     "tyres",    "€20",
    "because", "maybe",  "\"only\"", "still",  "remember",  "forget",  "need",     "should"};

class NoteMaker {
 public:
  explicit NoteMaker(unsigned seed) : rng_(seed) {}

  bw::InNote entry(std::uint64_t id) {
    bw::InNote e;
    e.id = id;
    e.ts = 1760000000 + static_cast<std::int64_t>(id) * 300;
    e.received = "Thu 15 Jan, 07:34";
    e.via = chance(0.05) ? "internet" : "wifi";
    e.note = note();
    if (chance(0.3)) e.added = "Phone notes.docx - Thu 15 Jan, 09:12";
    return e;
  }

  bw::Note note() {
    bw::Note n;
    if (!chance(0.1)) n.title = sentence(2, 5);
    if (chance(0.2)) {
      n.kind = "list";
      for (int i = pick(3, 8); i > 0; --i) n.items.push_back({sentence(1, 5), chance(0.3)});
    } else {
      n.kind = "text";
      for (int line = pick(1, 6); line > 0; --line) {
        if (!n.text.empty()) n.text += '\n';
        n.text += sentence(5, 14) + ". ";
        if (chance(0.5)) n.text += sentence(5, 14) + "?";
      }
    }
    return n;
  }

 private:
  std::string sentence(int low, int high) {
    std::string out;
    for (int i = pick(low, high); i > 0; --i) {
      if (!out.empty()) out += ' ';
      out += kWords[pick(0, static_cast<int>(std::size(kWords)) - 1)];
    }
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::mt19937 rng_;
};

bw::AppState make_state(const fs::path& dir, std::size_t notes) {
  NoteMaker maker(static_cast<unsigned>(notes));
  bw::AppState s;
  s.data_dir = dir;
  s.settings.doc = "/home/sam/Documents/Phone notes.docx";
  s.settings.pin = "4821";
  s.settings.linked = true;
  s.settings.relay_box = "0123456789abcdef0123456789abcdef";
  s.settings.relay_key = "fedcba9876543210fedcba9876543210";
  s.settings.relay_out = "00112233445566778899aabbccddeeff";
  for (std::uint64_t id = 1; id <= notes; ++id) s.inbox.push_back(maker.entry(id));
  s.pending = {{"Thu 15 Jan 2026, 09:12", {maker.note(), maker.note()}, {notes - 1, notes}}};
  for (int i = 0; i < 60; ++i) {
    s.log.push_back({"Thu 15 Jan, 09:12", 2, "added", "Waiting notes added to Phone notes.docx"});
  }
  for (int i = 0; i < 5; ++i) {
    s.outbox.push_back({"0011223344556677", 1760000000 + i, maker.note(), i % 2 == 0, false});
  }
  return s;
}

// ---- the parts ----

struct Parts {
  double format = 0, write = 0, fsync = 0, rename = 0;
  double sum() const { return format + write + fsync + rename; }
};

// What save_state does, one step at a time; false when any step failed. The texts are made and
// written piece by piece as save_state does: the time inside the writes counts as writing, the
// rest of that span as building the texts.
template <class Value>
bool write_file(int fd, const Value& value, double& in_writes) {
  return bw::write_pretty_json(value, [&](std::string_view piece) {
    const auto start = Clock::now();
    const bool ok = bw::write_all(fd, piece);
    in_writes += ms_since(start);
    return ok;
  });
}

bool save_in_parts(const bw::AppState& s, Parts& parts) {
  std::array<std::string, 5> temps;
  std::array<int, 5> fds{};
  bool ok = true;
  double in_writes = 0;
  auto start = Clock::now();
  for (std::size_t i = 0; i < 5; ++i) {
    temps[i] = (s.data_dir / (std::string(".") + kFiles[i] + ".XXXXXX")).string();
    fds[i] = ::mkstemp(temps[i].data());
    ok = ok && fds[i] >= 0;
  }
  if (!ok) return false;
  ok = write_file(fds[0], s.settings, in_writes) && ok;
  ok = write_file(fds[1], s.pending, in_writes) && ok;
  ok = write_file(fds[2], s.log, in_writes) && ok;
  ok = write_file(fds[3], s.inbox, in_writes) && ok;
  ok = write_file(fds[4], s.outbox, in_writes) && ok;
  const double span = ms_since(start);
  parts.write = in_writes;
  parts.format = span - in_writes;

  start = Clock::now();
  for (int fd : fds) ok = ::fsync(fd) == 0 && ok;
  parts.fsync = ms_since(start);

  start = Clock::now();
  for (std::size_t i = 0; i < 5; ++i) {
    ok = ::close(fds[i]) == 0 && ok;
    ok = std::rename(temps[i].c_str(), (s.data_dir / kFiles[i]).c_str()) == 0 && ok;
  }
  bw::sync_folder(s.data_dir);
  parts.rename = ms_since(start);
  return ok;
}

// The five files as a fresh formatting would write them, byte for byte.
bool files_match(const bw::AppState& s) {
  const std::array<std::string, 5> texts = {
      bw::to_pretty_json(s.settings), bw::to_pretty_json(s.pending), bw::to_pretty_json(s.log),
      bw::to_pretty_json(s.inbox), bw::to_pretty_json(s.outbox)};
  for (std::size_t i = 0; i < 5; ++i) {
    FILE* f = std::fopen((s.data_dir / kFiles[i]).c_str(), "rb");
    if (!f) return false;
    std::string got;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
    std::fclose(f);
    if (got != texts[i]) return false;
  }
  return true;
}

struct Row {
  std::size_t notes = 0;
  double inbox_mb = 0;
  Parts parts;   // medians
  double whole;  // median of save_state
};

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      root = argv[i];
    }
  }
  bool made_root = false;
  if (root.empty()) {
    std::string pattern = (fs::current_path() / "bench-save-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "could not measure: no work folder\n");
      return 1;
    }
    root = pattern;
    made_root = true;
  }
  struct statfs fsinfo {};
  if (::statfs(root.c_str(), &fsinfo) == 0 && fsinfo.f_type == 0x01021994) {
    std::printf("note: %s is a tmpfs; fsync costs nothing there\n", root.c_str());
  }

  std::vector<Row> rows;
  bool measured = true;
  for (std::size_t notes : kSizes) {
    const fs::path dir = root / ("notes-" + std::to_string(notes));
    std::error_code ec;
    fs::remove_all(dir, ec);
    bw::AppState state = make_state(dir, notes);
    // Makes the folder; the timed saves replace files as in use.
    if (!bw::save_state(state).ok()) measured = false;
    Row row;
    row.notes = notes;
    row.inbox_mb = static_cast<double>(bw::to_pretty_json(state.inbox).size()) / 1e6;
    std::vector<double> format, write, fsync, rename, whole;
    // The two take turns, so that a busy moment of the machine falls on both alike.
    for (int run = 0; run < runs; ++run) {
      Parts parts;
      if (!save_in_parts(state, parts)) measured = false;
      format.push_back(parts.format);
      write.push_back(parts.write);
      fsync.push_back(parts.fsync);
      rename.push_back(parts.rename);
      const auto start = Clock::now();
      const bool saved = bw::save_state(state).ok();
      whole.push_back(ms_since(start));
      if (!saved) measured = false;
    }
    if (!files_match(state)) {
      std::fprintf(stderr, "could not measure: the files of %zu notes are not what was saved\n",
                   notes);
      measured = false;
    }
    row.parts = {median(format), median(write), median(fsync), median(rename)};
    row.whole = median(whole);
    rows.push_back(row);
    fs::remove_all(dir, ec);
  }
  if (made_root) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  if (!measured) {
    std::fprintf(stderr, "could not measure: a save failed\n");
    return 1;
  }

  std::printf("save_state, median of %d runs, ms (share of the parts' sum)\n", runs);
  std::printf("%8s %9s %16s %16s %16s %16s %10s\n", "notes", "inbox MB", "format", "write", "fsync",
              "rename+dir", "save_state");
  for (const Row& r : rows) {
    const double sum = r.parts.sum();
    auto cell = [&](double ms) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%7.2f (%3.0f%%)", ms, sum > 0 ? 100 * ms / sum : 0);
      return std::string(buf);
    };
    std::printf("%8zu %9.2f %16s %16s %16s %16s %10.2f\n", r.notes, r.inbox_mb,
                cell(r.parts.format).c_str(), cell(r.parts.write).c_str(),
                cell(r.parts.fsync).c_str(), cell(r.parts.rename).c_str(), r.whole);
  }
  const Row& base = rows.front();
  std::printf("\nratio to %zu notes\n", base.notes);
  std::printf("%8s %9s %16s %16s %16s %16s %10s\n", "notes", "", "format", "write", "fsync",
              "rename+dir", "save_state");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const Row& r : rows) {
    std::printf("%8zu %9s %16.1f %16.1f %16.1f %16.1f %10.1f\n", r.notes, "",
                ratio(r.parts.format, base.parts.format), ratio(r.parts.write, base.parts.write),
                ratio(r.parts.fsync, base.parts.fsync), ratio(r.parts.rename, base.parts.rename),
                ratio(r.whole, base.whole));
  }
  return 0;
}
