#include "core/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diag_log.h"
#include "core/fd_io.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/os_error.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

// In the order save_state writes them.
constexpr std::array<std::string_view, 5> kDataFiles = {kSettingsFile, kPendingFile, kLogFile,
                                                        kInboxFile, kOutboxFile};
constexpr std::string_view kTemporaryStart = ".";

// Replaces dir/name whole with what `write` hands its sink: a private temporary file in the same
// folder, synced, then renamed over the old file, so a crash or a failed step leaves either the
// old content or the new. A symbolic link in the file's place is replaced by the file; what it
// pointed to stays as it was. Returns 0, or the error number of the step that failed.
template <class Write>
int replace_file_with(FileSystem& files, const fs::path& dir, std::string_view name,
                      const Write& write) {
  std::string temp = (dir / (std::string(kTemporaryStart) + std::string(name) + "." +
                             std::string(kMkstempSuffixSize, 'X')))
                         .string();
  int fd = -1;
  if (const int error = files.create_temporary(temp, fd)) return error;
  int error = 0;
  const bool text_written = write([&](std::string_view piece) {
    error = files.write(fd, piece);
    return error == 0;
  });
  if (text_written) {
    error = files.sync(fd);
    // EINVAL: the file system has no sync; the rename is still the best we can do there.
    if (error == EINVAL) error = 0;
  } else if (error == 0) {
    error = EIO;
  }
  const int closed = files.close(fd);
  if (error == 0) error = closed;
  if (error == 0) error = files.rename(temp, (dir / name).string());
  if (error != 0) (void)files.remove(temp);
  return error;
}

// The pretty form of `value`, written in pieces as it is made: an inbox of many megabytes never
// stands whole in memory.
template <class Value>
int replace_file(FileSystem& files, const fs::path& dir, std::string_view name,
                 const Value& value) {
  return replace_file_with(files, dir, name,
                           [&](const auto& sink) { return write_pretty_json(value, sink); });
}

// The folder is made private on first use.
void make_data_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
  }
}

// The whole content of a regular file, read through a symbolic link; nothing when it is missing,
// cannot be read or is anything else. Nothing here waits: a FIFO, a device or a folder is never
// opened, and the open cannot block should one take the file's place after the check.
std::optional<std::string> read_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves a data file that did not read out of the way of the next save, under a name no other
// file has: "<name>.unreadable-<UTC time>", with "-2", "-3", ... when that is taken.
void set_aside(const fs::path& dir, std::string_view name) {
  const fs::path from = dir / name;
  const std::string base = std::string(name) + ".unreadable-" + utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    const fs::path to = dir / (n == 1 ? base : base + "-" + std::to_string(n));
    // Link then unlink never replaces an existing file, unlike rename.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    if (errno == EEXIST) continue;
    std::error_code ec;
    if (fs::exists(to, ec) || ec) continue;
    if (std::rename(from.c_str(), to.c_str()) == 0) return;
    return;
  }
}

// ".<data file>.XXXXXX" exactly, X standing for the letters and digits mkstemp puts there.
bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryStart)) return false;
  name.remove_prefix(kTemporaryStart.size());
  for (std::string_view file : kDataFiles) {
    if (name.size() > file.size() && name.starts_with(file) && name[file.size()] == '.' &&
        is_mkstemp_suffix(name.substr(file.size() + 1))) {
      return true;
    }
  }
  return false;
}

// Reads one data file by `parse`. A file that is there but does not read is set aside and
// gives nothing, like a missing one; nothing is reported.
template <class T, class Parse>
std::optional<T> load_file(const fs::path& dir, std::string_view name, Parse parse) {
  const fs::path path = dir / name;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  // Anything but a regular file (or a link to one) is set aside too, or the next save could
  // never put a file in its place.
  if (std::optional<std::string> text = read_file(path)) {
    Result<T> value = parse(*text);
    if (value.ok()) return std::move(value).value();
  }
  set_aside(dir, name);
  return std::nullopt;
}

Result<std::vector<Batch>> parse_list(std::string_view text, const Batch*) {
  return deserialize_batches(text);
}
Result<std::vector<LogLine>> parse_list(std::string_view text, const LogLine*) {
  return deserialize_log_lines(text);
}
Result<std::vector<InNote>> parse_list(std::string_view text, const InNote*) {
  return deserialize_in_notes(text);
}
Result<std::vector<OutNote>> parse_list(std::string_view text, const OutNote*) {
  return deserialize_out_notes(text);
}

std::shared_ptr<FileSystem> file_system_of(const AppState& state) {
  return state.file_system ? state.file_system : os_file_system();
}

SaveReport write_data_files(const AppState& state) {
  const fs::path& dir = state.data_dir;
  make_data_folder(dir);
  const std::shared_ptr<FileSystem> file_system = file_system_of(state);
  FileSystem& files = *file_system;
  SaveReport report;
  // Each file alone: one that cannot be written does not stop the others.
  auto save = [&](std::string_view name, const auto& value) {
    if (const int error = replace_file(files, dir, name, value)) {
      report.add({std::string(name), os_error_text(error)});
    }
  };
  save(kSettingsFile, state.settings);
  save(kPendingFile, state.pending);
  save(kLogFile, state.log);
  save(kInboxFile, state.inbox);
  save(kOutboxFile, state.outbox);
  sync_folder(dir);
  // The log sits in the same folder and may fail alike; it never holds anything up.
  if (!report.ok()) diag_log_write("!!! " + report.text() + " - data folder " + dir.string());
  return report;
}

// After a failed save, the first that goes through whole says so in the log list. The line is
// saved only once everything else is on the disk, so the file never holds it while untrue.
void log_saved_again(AppState& state) {
  std::vector<LogLine> log_before = state.log;  // at most 60 short lines
  push_log_line(state, state.inbox.size(), "inbox", std::string(kSavedAgain));
  const int error = replace_file(*file_system_of(state), state.data_dir, kLogFile, state.log);
  if (error == 0) {
    sync_folder(state.data_dir);
    state.unsaved = false;
    return;
  }
  // Still marked: the next save writes everything and the line again.
  state.log = std::move(log_before);
  diag_log_write("!!! Couldn't save " + std::string(kLogFile) + ": " + os_error_text(error) +
                 " - data folder " + state.data_dir.string());
}

}  // namespace

bool SaveReport::wrote(std::string_view file) const {
  return std::none_of(failures_.begin(), failures_.end(),
                      [&](const FileFailure& failure) { return failure.file == file; });
}

std::string SaveReport::text() const {
  // Groups in the order of their first file; files in save order within a group.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const FileFailure& failure : failures_) {
    auto same = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& group) { return group.first == failure.reason; });
    if (same == groups.end()) same = groups.insert(groups.end(), {failure.reason, {}});
    same->second.push_back(failure.file);
  }
  std::string text = "Couldn't save ";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) text += "; ";
    const std::vector<std::string>& files = groups[g].second;
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (f > 0) text += f + 1 == files.size() ? " and " : ", ";
      text += files[f];
    }
    text += ": " + groups[g].first;
  }
  return text;
}

SaveReport save_state(AppState& state) {
  SaveReport report = write_data_files(state);
  if (!report.ok()) {
    state.unsaved = true;
  } else if (state.unsaved) {
    log_saved_again(state);
  }
  return report;
}

int replace_data_file(const AppState& state, std::string_view name, std::string_view text) {
  make_data_folder(state.data_dir);
  const int error = replace_file_with(*file_system_of(state), state.data_dir, name,
                                      [&](const auto& sink) { return sink(text); });
  if (error == 0) sync_folder(state.data_dir);
  return error;
}

int remove_data_file(const AppState& state, std::string_view name) {
  const int error = file_system_of(state)->remove((state.data_dir / name).string());
  if (error == 0) sync_folder(state.data_dir);
  return error;
}

void remove_save_leftovers(const fs::path& data_dir) {
  remove_leftover_files(data_dir, is_temporary_name);
}

Settings load_settings(const fs::path& data_dir) {
  return load_file<Settings>(data_dir, "settings.json", deserialize_settings).value_or(Settings{});
}

template <class Record>
std::optional<std::vector<Record>> read_list(const fs::path& data_dir, std::string_view file_name) {
  auto parse = [](std::string_view text) {
    return parse_list(text, static_cast<Record*>(nullptr));
  };
  return load_file<std::vector<Record>>(data_dir, file_name, parse);
}

template <class Record>
std::vector<Record> load_list(const fs::path& data_dir, std::string_view file_name) {
  return read_list<Record>(data_dir, file_name).value_or(std::vector<Record>{});
}

template std::vector<Batch> load_list<Batch>(const fs::path&, std::string_view);
template std::vector<LogLine> load_list<LogLine>(const fs::path&, std::string_view);
template std::vector<InNote> load_list<InNote>(const fs::path&, std::string_view);
template std::vector<OutNote> load_list<OutNote>(const fs::path&, std::string_view);
template std::optional<std::vector<InNote>> read_list<InNote>(const fs::path&, std::string_view);

}  // namespace bw
