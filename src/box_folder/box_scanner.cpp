#include "box_folder/box_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "box_folder/box_folder.h"
#include "box_folder/checklist_lines.h"
#include "core/app_state.h"
#include "core/clock.h"
#include "core/data_files.h"
#include "core/diag_log.h"
#include "core/json_read.h"
#include "core/random_ids.h"
#include "core/records.h"
#include "core/text.h"

namespace bw {
namespace fs = std::filesystem;

namespace {

// Larger files are not notes; they go to "Couldn't read" without being read.
constexpr std::uintmax_t kMaxBoxFileBytes = 4 * 1024 * 1024;
// A file written to less than this long ago may still be being written.
constexpr auto kSettleTime = std::chrono::seconds(2);

struct ScannedFolder {
  std::string_view name;
  bool claude;
};
constexpr ScannedFolder kScannedFolders[] = {{"To phone", false}, {"From Claude", true}};

enum class Form { json, text, none };

// The extension after the last ".", unless that dot starts the name; lower-cased.
Form form_of(std::string_view name, std::string& stem) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    stem = std::string(name);
    return Form::none;
  }
  stem = std::string(name.substr(0, dot));
  const std::string extension = to_lower_unicode(name.substr(dot + 1));
  if (extension == "json") return Form::json;
  if (extension == "txt" || extension == "md") return Form::text;
  return Form::none;
}

// The whole file, or nothing when it cannot be read or has grown past the limit since it was
// looked at.
std::optional<std::string> read_whole(const fs::path& path) {
  // Non-blocking, so a pipe put there after the listing cannot stall the worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content.size() + static_cast<std::size_t>(n) > kMaxBoxFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// A box .json file: an object with "notes" (or the one-element array form), else one note.
std::optional<std::vector<Note>> notes_from_json(std::string_view content) {
  if (Result<Many> many = deserialize_many(content)) return std::move(many->notes);
  if (Result<Note> note = deserialize_note(content)) {
    std::vector<Note> notes;
    notes.push_back(std::move(*note));
    return notes;
  }
  return std::nullopt;
}

std::string waiting_message(std::size_t count) {
  const std::string notes = count == 1 ? "1 note" : std::to_string(count) + " notes";
  const std::string them = count == 1 ? "it" : "them";
  return notes + " waiting for the phone (it gets " + them + " when it connects)";
}

// Moves a handled file out of the scanned folder. A file that cannot be moved would be read
// again at every scan; it is remembered and passed over until it changes, with one diagnostic
// line.
bool move_out(const fs::path& file, const fs::path& folder, const StuckFiles::Stamp& stamp,
              StuckFiles& stuck) {
  Status moved = move_into_folder(file, folder);
  if (moved) {
    stuck.files.erase(file);
    return true;
  }
  diag_log_write("box: " + moved.error() + " - left in place until it changes");
  stuck.files[file] = stamp;
  return false;
}

void scan_folder(const ScannedFolder& scanned, std::int64_t ts, StuckFiles& stuck,
                 std::vector<OutNote>& records) {
  const fs::path folder = box_subfolder(scanned.name);
  const fs::path sent = folder / "Sent";
  const fs::path unreadable = folder / "Couldn't read";

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();

    std::error_code attr_ec;
    const fs::file_status status = fs::status(path, attr_ec);
    if (attr_ec || !fs::is_regular_file(status)) continue;

    const std::string name = lossy_utf8(path.filename().native());
    if (name.starts_with('.')) continue;

    StuckFiles::Stamp stamp;
    stamp.written = fs::last_write_time(path, attr_ec);
    if (attr_ec) continue;
    stamp.size = fs::file_size(path, attr_ec);
    if (attr_ec) continue;

    const auto age = fs::file_time_type::clock::now() - stamp.written;
    if (age >= fs::file_time_type::duration::zero() && age < kSettleTime) continue;

    if (auto known = stuck.files.find(path); known != stuck.files.end()) {
      if (known->second == stamp) continue;
      stuck.files.erase(known);
    }

    std::string stem;
    const Form form = form_of(name, stem);
    if (form == Form::none || stamp.size > kMaxBoxFileBytes) {
      move_out(path, unreadable, stamp, stuck);
      continue;
    }
    std::optional<std::string> content = read_whole(path);
    if (!content || !is_valid_utf8(*content)) {
      move_out(path, unreadable, stamp, stuck);
      continue;
    }

    std::vector<Note> notes;
    if (form == Form::json) {
      std::optional<std::vector<Note>> read = notes_from_json(*content);
      if (!read) {
        move_out(path, unreadable, stamp, stuck);
        continue;
      }
      notes = std::move(*read);
    } else {
      notes.push_back(note_from_text(*content, stem));
    }

    // The notes count only once the file is out of the folder; otherwise the next read of it
    // would queue them a second time.
    if (!move_out(path, sent, stamp, stuck)) continue;
    for (Note& note : notes) {
      if (scanned.claude) flatten_checklist(note);
      OutNote record;
      record.uid = hex_encode(random_bytes(8));
      record.ts = ts;
      record.note = std::move(note);
      record.claude = scanned.claude;
      records.push_back(std::move(record));
    }
  }
}

}  // namespace

void scan_box(StuckFiles& stuck) {
  const std::int64_t ts = unix_seconds(std::chrono::system_clock::now());
  std::vector<OutNote> records;
  for (const ScannedFolder& scanned : kScannedFolders) scan_folder(scanned, ts, stuck, records);

  // Forget files that are gone, so the memory does not grow with every file ever stuck.
  for (auto it = stuck.files.begin(); it != stuck.files.end();) {
    std::error_code ec;
    it = fs::exists(it->first, ec) ? std::next(it) : stuck.files.erase(it);
  }

  if (records.empty()) return;
  const std::size_t count = records.size();
  StateGuard state = lock_state();
  for (OutNote& record : records) state->outbox.push_back(std::move(record));
  push_log_line(*state, count, "out", waiting_message(count));
  // A failed save is in the diagnostic log; the next save tries again.
  (void)save_state(*state);
}

void scan_box() {
  StuckFiles stuck;
  scan_box(stuck);
}

void box_poll_thread(std::chrono::milliseconds pause) {
  StuckFiles stuck;
  for (;;) {
    try {
      scan_box(stuck);
    } catch (const std::exception& e) {
      // Out of memory or the like: the worker goes on with the next scan.
      diag_log_write(std::string("!!! box scan stopped: ") + e.what());
    } catch (...) {
      diag_log_write("!!! box scan stopped");
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace bw
