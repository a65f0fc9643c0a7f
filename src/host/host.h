// The running desktop program: everything the GTK side keeps for the life of the process. One
// value, made by app_main on its stack and handed to every GTK callback as user data.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "host/app_context.h"
#include "host/command_queue.h"
#include "host/kept_long_reply.h"
#include "platform/single_instance.h"

namespace bw {

class GtkDocDialogs;

struct Host {
  AppContext context;
  std::vector<std::string> args;  // the program's arguments, its own path first
  // The installed program file, found at start: once an update has replaced it, /proc/self/exe
  // names the old image, and a restart must start the new file.
  std::filesystem::path executable;
  std::filesystem::path data_dir;

  GtkWidget* window = nullptr;  // the window "main"; never destroyed while the program runs
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  GObject* tray = nullptr;  // the tray icon, kept for the life of the process

  std::unique_ptr<GtkDocDialogs> dialogs;
  CommandServices services;
  std::unique_ptr<CommandQueue> commands;  // the page's commands, one at a time, in order
  std::unique_ptr<InstanceGuard> instance;
  KeptLongReply kept_long_reply;   // main thread only
  guint let_go_of_long_reply = 0;  // the timer that lets go of its text (bridge.cpp)

  bool state_ready = false;  // APP_STATE is set: ending the program takes its lock first
  bool quitting = false;
  unsigned crash_reloads = 0;
};

// The origin the page is served from.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

}  // namespace bw
