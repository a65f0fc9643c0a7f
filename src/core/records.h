// The program's records: what the phone, the page, box files and the five data files hold.
// Field order is the key order of every written form and the element order of the array form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bw {

struct Item {
  std::string t;
  bool done = false;
  bool operator==(const Item&) const = default;
};

struct Note {
  std::string title;
  std::string kind;
  std::string text;
  std::vector<Item> items;
  bool operator==(const Note&) const = default;
};

struct Settings {
  std::string doc;
  std::string pin;
  bool autostart = false;
  bool linked = false;
  bool auto_add = false;
  std::string relay_box;
  std::string relay_key;
  std::string relay_out;
  bool operator==(const Settings&) const = default;
};

struct InNote {
  std::uint64_t id = 0;
  std::int64_t ts = 0;
  std::string received;
  std::string via;
  Note note;
  std::string added;
  bool operator==(const InNote&) const = default;
};

struct Batch {
  std::string when;
  std::vector<Note> notes;
  std::vector<std::uint64_t> ids;
  bool operator==(const Batch&) const = default;
};

struct LogLine {
  std::string ts;
  std::uint64_t n = 0;
  std::string status;
  std::string msg;
  bool operator==(const LogLine&) const = default;
};

struct OutNote {
  std::string uid;
  std::int64_t ts = 0;
  Note note;
  bool claude = false;
  bool posted = false;
  bool operator==(const OutNote&) const = default;
};

struct ClaudeMsg {
  std::string id;
  std::string text;
  std::int64_t at = 0;
  bool operator==(const ClaudeMsg&) const = default;
};

// The object form of a box .json file.
struct Many {
  std::vector<Note> notes;
  bool operator==(const Many&) const = default;
};

// The body of a phone upload.
struct Incoming {
  std::vector<Note> notes;
  std::vector<ClaudeMsg> claude;
  bool operator==(const Incoming&) const = default;
};

}  // namespace bw

namespace bw {

// Deep copies for where a copy must outlive the lock or be stored twice.
inline Note clone_note(const Note& note) { return note; }
inline std::vector<OutNote> clone_outbox(const std::vector<OutNote>& outbox) { return outbox; }

}  // namespace bw
