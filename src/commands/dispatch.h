// The page's commands: a name, a JSON object of arguments, and a responder that receives the
// reply (compact JSON text, shared) or a plain rejection text. No GTK here; the host carries calls
// in.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/reply.h"
#include "commands/state_report.h"
#include "platform/updater.h"

namespace bw {

class DocDialogs;

struct Responder {
  std::function<void(ReplyText json)> resolve;
  std::function<void(std::string text)> reject;
};

// What the commands need of the program around them (owned by the host; fakes in tests).
// Task commands take a copy along, so everything here must outlive nothing but itself.
struct CommandServices {
  DocDialogs* dialogs = nullptr;
  // Makes a fresh updater for each update command.
  UpdaterFactory make_updater;
  // Ends the program and starts it again; does not return in the real program.
  std::function<void()> restart;
  // Runs a task command's body off the calling thread. Empty: one detached thread per task.
  std::function<void(std::function<void()>)> run_task;
  // Set while an update is being installed; shared by every copy of these services.
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
  // The last state report, shared by every copy of these services.
  std::shared_ptr<StateReportCache> state_report_cache = std::make_shared<StateReportCache>();
};

// Runs the named command. Returns false, without answering, when the name is unknown.
// Commands that run "on the calling thread" do so; the others answer later from their own thread.
bool invoke_handler(const CommandServices& services, std::string_view name,
                    const nlohmann::json& args, Responder responder);

}  // namespace bw
