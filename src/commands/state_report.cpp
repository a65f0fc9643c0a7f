#include "commands/state_report.h"

#include <system_error>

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
  if (out.size() > 1) out += ',';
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

std::string report_text(const AppState& state, const ReportInputs& inputs) {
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
  for (auto it = state.inbox.rbegin(); it != state.inbox.rend(); ++it) {
    if (it != state.inbox.rbegin()) out += ',';
    append_compact(out, *it);
  }
  out += ']';
  add_text(out, "version", kVersion);
  add_flag(out, "linked", settings.linked || !state.log.empty() || !state.inbox.empty());
  add_number(out, "outbox", state.outbox.size());
  add_text(out, "box_dir", inputs.box_dir);
  add_number(out, "claude_waiting", inputs.claude_waiting);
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

std::shared_ptr<const std::string> StateReportCache::find(const ReportInputs& inputs) const {
  std::lock_guard lock(mutex_);
  return text_ != nullptr && inputs == inputs_ ? text_ : nullptr;
}

void StateReportCache::keep(const ReportInputs& inputs, std::shared_ptr<const std::string> text) {
  std::lock_guard lock(mutex_);
  inputs_ = inputs;
  text_ = std::move(text);
}

Reply state_report(const StateProbes& probes, StateReportCache& cache) {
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

  std::shared_ptr<const std::string> text;
  {
    StateReader state = read_state();
    const std::string& doc = state->settings.doc;
    inputs.in_writer = probed_open;
    if (doc != probed_doc) {
      // The document was changed meanwhile: the answer must be about the one reported.
      inputs.in_writer = !doc.empty() && probes.document_open(doc);
    }
    inputs.revision = state.revision();
    text = cache.find(inputs);
    if (text == nullptr) {
      text = std::make_shared<const std::string>(report_text(*state, inputs));
      cache.keep(inputs, text);
    }
  }
  // The copy for the reply is made after the lock is let go.
  return *text;
}

}  // namespace bw
