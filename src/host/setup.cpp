#include "host/setup.h"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "box_folder/box_scanner.h"
#include "core/app_state.h"
#include "core/clock.h"
#include "core/data_files.h"
#include "core/diag_log.h"
#include "core/settings_rules.h"
#include "core/watchdog.h"
#include "document/append_record.h"
#include "host/main_thread.h"
#include "host/tray.h"
#include "host/window.h"
#include "notes/retry_worker.h"
#include "notes/unanswered_batch.h"
#include "phone_link/discovery.h"
#include "phone_link/http_server.h"
#include "platform/autostart.h"
#include "platform/exe_install.h"
#include "platform/folders.h"

namespace bw {
namespace {

// Starts a detached thread; a thread that cannot be started ends set-up with the system's text.
template <class Body>
Status start_thread(const char* what, Body&& body) {
  try {
    std::thread(std::forward<Body>(body)).detach();
    return Status::success();
  } catch (const std::system_error& e) {
    return fail(std::string("can't start the ") + what + " thread: " + e.what());
  }
}

}  // namespace

std::filesystem::path resolve_data_dir() {
  if (auto dir = app_data_dir()) return *dir;
  if (auto temp = temp_data_dir(); temp.ok()) return *temp;
  // Not even a private temporary folder: reads and writes below fail quietly.
  return std::filesystem::path("/nonexistent/brindlewick");
}

bool started_hidden(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--hidden") return true;
  }
  return false;
}

Status setup_app(Host& host) {
  // 1. Diagnostic log.
  init_diag_log(app_data_dir());

  // 2. Heartbeat, then the watchdog; it posts heartbeats to this thread.
  LAST_BEAT_MS.store(now_ms());
  if (Status s =
          start_thread("watchdog", [] { window_watchdog_loop([] { post_to_main(heartbeat); }); });
      !s.ok()) {
    return s;
  }

  // 3. Data folder (0700); a failure shows up later as quiet read and write failures.
  const std::filesystem::path data_dir = resolve_data_dir();
  (void)ensure_private_dir(data_dir);
  // A crash mid-save leaves its temporary files behind.
  remove_save_leftovers(data_dir);
  remove_append_record_leftovers(data_dir);
  // Likewise a kill while an update was being written, next to the program file.
  if (!host.executable.empty()) remove_install_leftovers(host.executable);

  // 4. First run: settings.json cannot be looked at.
  struct stat info {};
  const bool first_run = ::stat((data_dir / "settings.json").c_str(), &info) != 0;

  // 5.-8. Settings, PIN, autostart, relay ids and key.
  Settings settings = load_settings(data_dir);
  if (first_run) {
    settings.autostart = set_autostart_entry(true).ok();
  } else if (settings.autostart) {
    (void)set_autostart_entry(true);  // rewritten with the current path; stays on regardless
  }
  apply_settings_rules(settings);

  // 9.-10. Lists, the state, and a save of all five files.
  AppState state;
  state.data_dir = data_dir;
  state.settings = std::move(settings);
  state.pending = load_list<Batch>(data_dir, "pending.json");
  state.log = load_list<LogLine>(data_dir, "log.json");
  std::optional<std::vector<InNote>> inbox = read_list<InNote>(data_dir, "inbox.json");
  const bool inbox_read = inbox.has_value();
  state.inbox = std::move(inbox).value_or(std::vector<InNote>{});
  state.outbox = load_list<OutNote>(data_dir, "outbox.json");
  set_app_state(std::move(state));
  host.state_ready = true;
  {
    auto guard = lock_state();
    // A crash between a document's replacement and the save of what it did left a record:
    // settle it before anything else is written. A failure keeps the record for the next try.
    (void)settle_append_record(*guard);
    // A delivery cut short between pending.json and inbox.json: the phone sends its notes again.
    if (inbox_read) drop_unanswered_delivery(*guard);
    // A kill while a batch was written left its new package beside the document.
    remove_stray_temporary(*guard);
    // A failed save is in the diagnostic log; every later save tries again.
    (void)save_state(*guard);
  }

  // 11.-12. Phone link: the port goes into the state before the loop starts (the loop may set
  // it back to 0 when its listener fails for good).
  std::uint16_t port = 0;
  std::optional<PhoneServer> server = bind_phone_server();
  if (server) port = server->port;
  {
    auto guard = lock_state();
    guard->port = port;
  }
  if (server) {
    Status started = start_thread(
        "phone link", [s = std::move(*server)]() mutable { http_accept_loop(std::move(s)); });
    if (started.ok()) started = start_thread("discovery", [port] { discovery_responder(port); });
    if (!started.ok()) return started;
  }

  // 13. Workers.
  if (Status s = start_thread("retry", [] { retry_pending_loop(); }); !s.ok()) return s;
  if (Status s = start_thread("box folder", [] { box_poll_thread(); }); !s.ok()) return s;

  // 14. Tray.
  if (Status tray = build_tray(host); !tray.ok()) return tray;

  // 15. Window.
  if (!started_hidden(host.args)) show_main_window(host);
  return Status::success();
}

}  // namespace bw
