/*
 * Routes a page command by name to its body. In the kCommands table each name carries exactly one
 * of three kinds of body, and invoke_handler runs whichever pointer is set, checking task first,
 * then services, then plain sync. Sync and services bodies answer through the responder before
 * invoke_handler returns. Task bodies are handed to services.run_task, or to a detached thread,
 * and answer later from there. An exception escaping a body becomes a rejection beginning
 * "Something went wrong on the PC: ".
 */
#include "commands/dispatch.h"

#include <array>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "commands/args.h"
#include "commands/diag_commands.h"
#include "commands/notes_commands.h"
#include "commands/relay_commands.h"
#include "commands/state_report.h"
#include "commands/task_commands.h"

namespace bw {
namespace {

using Args = const nlohmann::json&;

// A command that answers on the calling thread. It reads its arguments first and returns before
// touching anything when one is missing or mistyped.
using SyncBody = Reply (*)(Args);
// A command that runs as a task and answers when it ends (it takes no arguments).
using TaskBody = void (*)(const CommandServices&, const Responder&);
// A command that answers on the calling thread and needs the services.
using ServicesBody = Result<ReplyText> (*)(const CommandServices&, Args);

// Each entry sets `name` and exactly one of the three body pointers; the other two stay nullptr.
struct Command {
  std::string_view name;
  SyncBody sync = nullptr;
  TaskBody task = nullptr;
  ServicesBody with_services = nullptr;
};

// The body runs only with a well-formed "ids" list; otherwise the reader's failure text is passed
// on unchanged.
template <Reply (*Body)(const std::vector<std::uint64_t>&)>
Reply with_ids(std::string_view command, Args args) {
  Result<std::vector<std::uint64_t>> ids = read_ids(args, command, "ids");
  if (!ids) return fail(ids.error());
  return Body(*ids);
}

// Same shape as with_ids for the boolean "on" key.
template <Reply (*Body)(bool)>
Reply with_flag(std::string_view command, Args args) {
  Result<bool> on = read_flag(args, command, "on");
  if (!on) return fail(on.error());
  return Body(*on);
}

// The size 20 matches the entry count below; adding an entry without raising it does not compile.
const std::array<Command, 20> kCommands = {{
    {"state", nullptr, nullptr,
     [](const CommandServices& services, Args) -> Result<ReplyText> {
       // Probes are taken fresh on each call, while the cache is shared by every copy of the
       // services.
       return state_report(real_state_probes(), *services.state_report_cache);
     }},
    {"new_doc", nullptr, &new_doc_command},
    {"choose_doc", nullptr, &choose_doc_command},
    {"open_doc", [](Args) { return open_doc(); }},
    {"open_box", [](Args) { return open_box(); }},
    {"change_pin", [](Args) { return change_pin(); }},
    {"retry_now", [](Args) { return retry_now(); }},
    {"add_notes", [](Args a) { return with_ids<&add_notes>("add_notes", a); }},
    {"delete_notes", [](Args a) { return with_ids<&delete_notes>("delete_notes", a); }},
    {"set_auto_add", [](Args a) { return with_flag<&set_auto_add>("set_auto_add", a); }},
    {"set_autostart", [](Args a) { return with_flag<&set_autostart>("set_autostart", a); }},
    {"relay_info", [](Args) { return relay_info(); }},
    {"outbox_info", [](Args) { return outbox_info(); }},
    {"outbox_posted",
     [](Args a) -> Reply {
       Result<std::vector<std::string>> uids = read_texts(a, "outbox_posted", "uids");
       if (!uids) return fail(uids.error());
       return outbox_posted(*uids);
     }},
    {"deliver_remote",
     [](Args a) -> Reply {
       // The whole delivery, every element included, is read before deliver_remote writes
       // anything.
       Result<RemoteDelivery> delivery = read_remote_delivery(a);
       if (!delivery) return fail(delivery.error());
       return deliver_remote(std::move(*delivery));
     }},
    // Answers null at once; the line is written by a thread of its own.
    {"diag_log",
     [](Args a) -> Reply {
       Result<std::string> text = read_text(a, "diag_log", "text");
       if (!text) return fail(text.error());
       return diag_log(std::move(*text));
     }},
    {"diag_open", [](Args) { return diag_open(); }},
    {"diag_read", [](Args) { return diag_read(); }},
    {"check_update", nullptr, &check_update_command},
    {"install_update", nullptr, &install_update_command},
}};

// For example, a body throwing with what() "boom" rejects with "Something went wrong on the PC:
// boom".
std::string unexpected_failure(const char* what) {
  return std::string("Something went wrong on the PC: ") + what;
}

// Exactly one of resolve or reject is called: the value is wrapped as ReplyText, or the failure
// text is passed through.
template <class Json>
void answer(Result<Json> reply, const Responder& responder) {
  if (reply) {
    responder.resolve(ReplyText(std::move(*reply)));
  } else {
    responder.reject(reply.error());
  }
}

void start_task(const CommandServices& services, TaskBody task, const Responder& responder) {
  // The task outlives this call: it takes its own copy of the services and the responder.
  auto run = [services, task, responder] {
    try {
      task(services, responder);
    } catch (const std::exception& e) {
      responder.reject(unexpected_failure(e.what()));
    } catch (...) {
      responder.reject(unexpected_failure("unknown error"));
    }
  };
  // When std::thread cannot start, it throws std::system_error. That reaches the catch in
  // invoke_handler, which rejects.
  if (services.run_task) {
    services.run_task(std::move(run));
  } else {
    std::thread(std::move(run)).detach();
  }
}

}  // namespace

bool invoke_handler(const CommandServices& services, std::string_view name,
                    const nlohmann::json& args, Responder responder) {
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    // The loop does not stop at a match, so if a name appeared twice the last entry would win.
    if (c.name == name) command = &c;
  }
  // An unknown name leaves the responder uncalled; the caller has to answer.
  if (command == nullptr) return false;
  try {
    if (command->task) {
      start_task(services, command->task, responder);
    } else if (command->with_services) {
      answer(command->with_services(services, args), responder);
    } else {
      answer(command->sync(args), responder);
    }
  } catch (const std::exception& e) {
    responder.reject(unexpected_failure(e.what()));
  } catch (...) {
    responder.reject(unexpected_failure("unknown error"));
  }
  // True for every known name, whether the body succeeded, failed or threw.
  return true;
}

}  // namespace bw
