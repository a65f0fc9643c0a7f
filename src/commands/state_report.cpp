#include "commands/state_report.h"

#include <deque>
#include <system_error>
#include <vector>

#include "box_folder/box_folder.h"
#include "commands/local_ip.h"
#include "core/app_info.h"
#include "core/app_state.h"
#include "core/json_write.h"
#include "core/names.h"
#include "core/text.h"
#include "document/open_test.h"

namespace bw {
namespace {

void add_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  append_json_string(out, key);
  out += ':';
}
void add_text(std::string& out, std::string_view key, std::string_view value) {
  add_key(out, key);
  append_json_string(out, value);
}
void add_number(std::string& out, std::string_view key, std::uint64_t value) {
  add_key(out, key);
  out += std::to_string(value);
}
void add_flag(std::string& out, std::string_view key, bool value) {
  add_key(out, key);
  out += value ? "true" : "false";
}

// The report up to the inbox's opening bracket, and from its closing bracket on.
std::string report_head(const AppState& state, const ReportInputs& inputs) {
  const Settings& settings = state.settings;
  std::uint64_t pending = 0;
  for (const Batch& batch : state.pending) pending += batch.notes.size();

  std::string out = "{";
  add_text(out, "pin", settings.pin);
  add_text(out, "doc", settings.doc);
  add_text(out, "doc_name", doc_file_name(settings.doc));
  add_number(out, "port", state.port);
  add_text(out, "ip", inputs.ip);
  add_text(out, "name", inputs.name);
  add_number(out, "pending", pending);
  add_flag(out, "in_writer", inputs.in_writer);
  add_flag(out, "autostart", settings.autostart);
  add_key(out, "log");
  append_compact(out, state.log);
  add_flag(out, "auto_add", settings.auto_add);
  add_key(out, "inbox");
  out += '[';
  return out;
}

std::string report_tail(const AppState& state, const ReportInputs& inputs) {
  std::string out = "]";
  add_text(out, "version", kVersion);
  add_flag(out, "linked", state.settings.linked || !state.log.empty() || !state.inbox.empty());
  add_number(out, "outbox", state.outbox.size());
  add_text(out, "box_dir", inputs.box_dir);
  add_number(out, "claude_waiting", inputs.claude_waiting);
  // A failed save left changes only in memory; the page tells when they are on the disk.
  add_flag(out, "unsaved", state.unsaved);
  out += '}';
  return out;
}

}  // namespace

StateProbes real_state_probes() {
  return StateProbes{[](const std::string& doc) { return document_is_open(doc); },
                     [] { return local_ip_text(); }};
}

bool has_md_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "md";
}

std::size_t count_md_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  std::size_t count = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (has_md_extension(it->path().filename().native())) ++count;
  }
  return count;
}

std::string StateReportCache::build(const AppState& state, const ReportInputs& inputs) {
  // The newest entry first. An entry's kept text serves while the entry is equal to the one it
  // was written from; two entries with one id (odd data files) are both written as they are.
  std::unordered_map<std::uint64_t, Entry> next;
  next.reserve(state.inbox.size());
  std::deque<std::string> unkept;
  std::vector<const std::string*> texts;
  texts.reserve(state.inbox.size());
  std::size_t size = 0;
  for (auto it = state.inbox.rbegin(); it != state.inbox.rend(); ++it) {
    const InNote& entry = *it;
    auto [slot, first] = next.try_emplace(entry.id);
    if (first) {
      auto kept = entries_.find(entry.id);
      if (kept != entries_.end() && kept->second.entry == entry) {
        slot->second = std::move(kept->second);
      } else {
        slot->second = Entry{entry, to_compact_json(entry)};
      }
      texts.push_back(&slot->second.json);
    } else if (slot->second.entry == entry) {
      texts.push_back(&slot->second.json);
    } else {
      texts.push_back(&unkept.emplace_back(to_compact_json(entry)));
    }
    size += texts.back()->size() + 1;
  }
  entries_ = std::move(next);

  const std::string head = report_head(state, inputs);
  const std::string tail = report_tail(state, inputs);
  std::string out;
  out.reserve(head.size() + size + tail.size());
  out += head;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    out += *texts[i];
  }
  out += tail;
  return out;
}

ReplyText StateReportCache::report(const AppState& state, const ReportInputs& inputs) {
  std::lock_guard lock(mutex_);
  if (text_ == nullptr || inputs != inputs_) {
    std::string text = build(state, inputs);
    // A change that shows nothing (every hold of the state counts as one) leaves the text as it
    // was: the page is then told it is the same, by address, without a look at megabytes.
    if (text_ == nullptr || *text_ != text) {
      text_ = std::make_shared<const std::string>(std::move(text));
    }
    inputs_ = inputs;
  }
  return ReplyText(text_);
}

ReplyText state_report(const StateProbes& probes, StateReportCache& cache) {
  std::string probed_doc;
  {
    StateReader state = read_state();
    probed_doc = state->settings.doc;
  }
  const bool probed_open = !probed_doc.empty() && probes.document_open(probed_doc);
  ReportInputs inputs;
  inputs.ip = probes.local_ip();
  const std::filesystem::path box = box_dir_path();
  inputs.box_dir = lossy_utf8(box.native());
  inputs.claude_waiting = count_md_entries(box / "For Claude");
  inputs.name = pc_name();

  StateReader state = read_state();
  const std::string& doc = state->settings.doc;
  inputs.in_writer = probed_open;
  if (doc != probed_doc) {
    // The document was changed meanwhile: the answer must be about the one reported.
    inputs.in_writer = !doc.empty() && probes.document_open(doc);
  }
  inputs.revision = state.revision();
  return cache.report(*state, inputs);
}

}  // namespace bw
