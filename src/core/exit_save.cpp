/*
 * Runs the last save and, when files still fail, turns the failures into an alarm line that says
 * what the disk lacks. unsaved_changes goes through the failures in report order and reads each
 * failed file's current text from the disk. For settings.json and inbox.json it compares that text
 * with the state in memory; any other failed file is named with no details. A disk copy that is
 * missing or does not parse counts as holding nothing: all settings, or every inbox note new.
 */
#include "core/exit_save.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/diag_log.h"
#include "core/json_read.h"

namespace bw {
namespace {

// A data file's text; nothing when it is not a regular file or cannot be read.
std::optional<std::string> disk_text(const std::filesystem::path& path) {
  std::error_code ec;
  // is_regular_file follows a link, so a link to a regular file is read; an error counts as not
  // regular.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end of the file sets failbit, so only badbit marks a read that failed.
  if (in.bad()) return std::nullopt;
  return text;
}

// "label "a", "b"" after the parts so far, " - " between parts.
void add_part(std::string& out, std::string_view label, const std::vector<std::string>& names) {
  if (names.empty()) return;
  if (!out.empty()) out += " - ";
  out += label;
  // For the label "new notes" and the quoted names "Milk" and "Eggs", this appends: new notes
  // "Milk", "Eggs".
  for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? " " : ", ") + names[i];
}

std::string quoted(const Note& note) {
  return note.title.empty() ? std::string("(no title)") : "\"" + note.title + "\"";
}

std::string settings_changes(const Settings& now, const std::optional<std::string>& text) {
  if (!text) return "all settings";
  const Result<Settings> disk = deserialize_settings(*text);
  if (!disk.ok()) return "all settings";
  std::vector<std::string> names;
  // Names only: the PIN and the relay key are secrets.
  if (now.doc != disk->doc) names.push_back("doc");
  if (now.pin != disk->pin) names.push_back("pin");
  if (now.autostart != disk->autostart) names.push_back("autostart");
  if (now.linked != disk->linked) names.push_back("linked");
  if (now.auto_add != disk->auto_add) names.push_back("auto_add");
  if (now.relay_box != disk->relay_box) names.push_back("relay_box");
  if (now.relay_key != disk->relay_key) names.push_back("relay_key");
  if (now.relay_out != disk->relay_out) names.push_back("relay_out");
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "no change" : out;
}

std::string inbox_changes(const std::vector<InNote>& now, const std::optional<std::string>& text) {
  std::unordered_map<std::uint64_t, const InNote*> on_disk;
  Result<std::vector<InNote>> disk =
      text ? deserialize_in_notes(*text) : Result<std::vector<InNote>>(fail("missing"));
  if (disk.ok()) {
    // The pointers point into disk's vector, which outlives every use of the map below. When an id
    // repeats, the last entry wins.
    for (const InNote& entry : *disk) on_disk[entry.id] = &entry;
  }
  std::vector<std::string> added_notes, marked, deleted;
  for (const InNote& entry : now) {
    auto it = on_disk.find(entry.id);
    if (it == on_disk.end()) {
      added_notes.push_back(quoted(entry.note));
      continue;
    }
    // A note counts as marked only when its added value changed to a non-empty one; a value that
    // was cleared is not reported.
    if (it->second->added != entry.added && !entry.added.empty())
      marked.push_back(quoted(entry.note));
    // Erasing matched ids leaves in the map only the disk notes that memory no longer has. The
    // next loop reports those as deleted, in file order.
    on_disk.erase(it);
  }
  if (disk.ok()) {
    for (const InNote& entry : *disk) {
      if (on_disk.contains(entry.id)) deleted.push_back(quoted(entry.note));
    }
  }
  std::string out;
  add_part(out, "new notes", added_notes);
  add_part(out, "added to the document", marked);
  add_part(out, "deleted", deleted);
  return out.empty() ? "no change" : out;
}

}  // namespace

std::string unsaved_changes(const AppState& state, const SaveReport& failed) {
  std::string out;
  for (const FileFailure& failure : failed.failures()) {
    if (!out.empty()) out += "; ";
    out += failure.file;
    const std::optional<std::string> text = disk_text(state.data_dir / failure.file);
    if (failure.file == kSettingsFile) {
      out += ": " + settings_changes(state.settings, text);
    } else if (failure.file == kInboxFile) {
      out += ": " + inbox_changes(state.inbox, text);
    }
  }
  return out;
}

SaveReport save_at_exit(AppState& state) {
  SaveReport report = save_state(state);
  if (!report.ok()) {
    const std::string alarm =
        "!!! Not on the disk and lost as the program ends - " + unsaved_changes(state, report);
    // A disk full to the last byte takes no log line either; the session's journal keeps stderr.
    if (!diag_log_write(alarm)) std::fprintf(stderr, "Brindlewick: %s\n", alarm.c_str());
  }
  return report;
}

}  // namespace bw
