#include "host/session_end.h"

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdio>

#include "host/app_main.h"

namespace bw {
namespace {

constexpr const char* kHostKey = "bw-host";

using IoErrorHandler = int (*)(Display*);
using SetIoErrorHandler = IoErrorHandler (*)(IoErrorHandler);

// The X server is gone: the session ended. Nothing on the display can be touched any more, so
// this is Quit without the page: the state is saved and held, and the process ends. Returning
// would let libX11 end the process unsaved.
int on_display_lost(Display* xdisplay) {
  GdkDisplay* display = gdk_x11_lookup_xdisplay(xdisplay);
  auto* host = display != nullptr
                   ? static_cast<Host*>(g_object_get_data(G_OBJECT(display), kHostKey))
                   : nullptr;
  std::fputs("Brindlewick: the display went away - saving and ending\n", stderr);
  if (host != nullptr) {
    host->quitting = true;
    save_and_hold_state(*host);
  }
  std::fflush(nullptr);
  ::_exit(0);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  if (host.quitting) return;
  host.window = nullptr;
  host.view = nullptr;
  quit_program(host);
}

}  // namespace

void end_with_the_session(Host& host) {
  if (host.window != nullptr) {
    g_signal_connect(host.window, "destroy", G_CALLBACK(on_window_destroyed), &host);
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_object_set_data(G_OBJECT(display), kHostKey, &host);
  // GDK's own handler ends the process at once. libX11 is loaded already, by GDK, so the call
  // is looked up rather than linked.
  auto set_handler = reinterpret_cast<SetIoErrorHandler>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
  if (set_handler != nullptr) set_handler(on_display_lost);
}

}  // namespace bw
