#include "host/app_main.h"

#include <glib-unix.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "core/app_info.h"
#include "core/app_state.h"
#include "core/exit_save.h"
#include "host/app_icon.h"
#include "host/gtk_dialogs.h"
#include "host/main_thread.h"
#include "host/page_assets.h"
#include "host/session_end.h"
#include "host/setup.h"
#include "host/window.h"
#include "platform/close_on_exec.h"
#include "platform/exe_install.h"
#include "platform/folders.h"
#include "platform/self_updater.h"

namespace bw {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextThread {
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread_main(void* data) {
  auto* out = static_cast<ContextThread*>(data);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    out->context = build_app_context(page_asset_table());
  } catch (const std::exception& e) {
    out->failure = e.what();
  } catch (...) {
    out->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack; exits on failure.
AppContext build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextThread result;
  pthread_t thread;
  int err = pthread_create(&thread, &attr, context_thread_main, &result);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n",
                 std::strerror(err), err);
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!result.context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 result.failure.c_str());
    std::exit(101);
  }
  return std::move(*result.context);
}

std::string current_dir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Writes out what the page keeps in its storage: closing the page makes WebKit commit its
// storage, and the loop runs a little longer so that the commit reaches the disk.
void close_page(Host& host) {
  if (host.window == nullptr) return;
  GtkWidget* window = host.window;
  host.window = nullptr;
  host.view = nullptr;
  gtk_widget_destroy(window);
  const gint64 until = g_get_monotonic_time() + 1500 * 1000;
  while (g_get_monotonic_time() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
  }
}

}  // namespace

void save_and_hold_state(Host& host) {
  if (!host.state_ready) return;
  request_stop();
  auto* guard = new StateGuard(lock_state());  // released only by the process's end
  (void)save_at_exit(**guard);
}

void quit_program(Host& host) {
  host.quitting = true;
  // A catch-up under way stops after its batch in hand while the page closes.
  request_stop();
  close_page(host);
  save_and_hold_state(host);
  std::fflush(nullptr);
  ::_exit(0);
}

void restart_program(Host& host) {
  post_to_main([&host] {
    host.quitting = true;
    close_page(host);
    save_and_hold_state(host);
    std::vector<char*> argv;
    for (std::string& a : host.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Our own descriptors are close-on-exec already; libraries' are not all. None may reach the
    // new image, which takes the instance lock and the phone port afresh.
    close_on_exec_above_stdio();
    const std::string program =
        host.executable.empty() ? "/proc/self/exe" : host.executable.string();
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "can't restart Brindlewick: %s\n", std::strerror(errno));
    ::_exit(1);
  });
  for (;;) ::pause();
}

int app_main(int argc, char** argv) {
  // glibc raises its threshold for mapped blocks to the size of each big block freed; the
  // megabytes of text a copy of the whole list puts on the clipboard would then stay in the
  // heap after the clipboard lets them go. A fixed threshold gives them back.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Host host;
  for (int i = 0; i < argc; ++i) host.args.emplace_back(argv[i]);
  Result<std::filesystem::path> executable = installed_executable();
  if (executable) host.executable = *executable;

  // A later launch hands itself to the running program and ends, touching nothing else.
  std::unique_ptr<InstanceGuard> instance;
  if (auto dir = instance_dir(); dir.ok()) {
    auto claim = claim_single_instance(*dir, Launch{host.args, current_dir()});
    if (!claim.ok()) {
      std::fprintf(stderr, "%s\n", claim.error().c_str());
      return 1;
    }
    if (claim->handed_over()) return 0;
    instance = std::move(claim->guard);
  } else {
    std::fprintf(stderr, "running without the single-instance guard: %s\n", dir.error().c_str());
  }

  host.context = build_context_on_thread();

  // The windows' class and the app id are the identifier, as the menu entry's StartupWMClass
  // and file name say, so docks group the windows under the entry and its icon. No application
  // name: GTK would title every untitled window (the tray menu's) with it, and only the window
  // "main" is called "Brindlewick".
  g_set_prgname(kIdentifier);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Brindlewick: cannot open the display\n");
    return 1;
  }
  gdk_set_program_class(kIdentifier);  // GTK's start-up sets its own; ours before any window
  set_default_window_icon(host.context.default_icon);

  // A session ending or Ctrl+C takes the same road as the tray's Quit. Caught from here on, and
  // acted on by the loop, so a signal during set-up never cuts a save short.
  auto on_signal = [](gpointer data) -> gboolean { quit_program(*static_cast<Host*>(data)); };
  g_unix_signal_add(SIGTERM, on_signal, &host);
  g_unix_signal_add(SIGINT, on_signal, &host);
  g_unix_signal_add(SIGHUP, on_signal, &host);

  host.data_dir = resolve_data_dir();
  (void)ensure_private_dir(host.data_dir);
  create_main_window(host);
  end_with_the_session(host);

  host.dialogs = std::make_unique<GtkDocDialogs>(host);
  host.services.dialogs = host.dialogs.get();
  host.services.restart = [&host] { restart_program(host); };
  host.services.make_updater = [&host, executable]() -> Result<std::unique_ptr<Updater>> {
    if (!executable) return fail("Can't update: " + executable.error());
    return make_configured_updater(host.context.config.updater, host.context.config.version,
                                   *executable);
  };

  if (Status s = setup_app(host); !s.ok()) {
    std::fprintf(stderr, "error while running Brindlewick: %s\n", s.error().c_str());
    // Threads set-up started may be saving: end the way Quit does, not through destructors
    // that would pull the state from under them.
    save_and_hold_state(host);
    std::fflush(nullptr);
    ::_exit(1);
  }
  host.commands = std::make_unique<CommandQueue>();

  if (instance) {
    instance->serve([&host](Launch launch) {
      post_to_main([&host, launch = std::move(launch)] { on_second_instance(host, launch); });
    });
    host.instance = std::move(instance);
  }

  gtk_main();
  return 0;
}

}  // namespace bw
