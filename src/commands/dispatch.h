// The page's commands: a name, a JSON object of arguments, and a responder that receives the
// reply (compact JSON text) or a plain rejection text. No GTK here; the host carries calls in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bw {

class DocDialogs;

struct Responder {
  std::function<void(std::string json)> resolve;
  std::function<void(std::string text)> reject;
};

// What the commands need of the program around them (owned by the host; fakes in tests).
struct CommandServices {
  DocDialogs* dialogs = nullptr;
  // further services (updater, restart) are added by the command layer
};

// Runs the named command. Returns false, without answering, when the name is unknown.
// Commands that run "on the calling thread" do so; the others answer later from their own thread.
bool invoke_handler(const CommandServices& services, std::string_view name,
                    const nlohmann::json& args, Responder responder);

}  // namespace bw
