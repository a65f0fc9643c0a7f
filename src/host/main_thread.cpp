#include "host/main_thread.h"

#include <glib.h>

namespace bw {

void post_to_main(std::function<void()> job) {
  // g_idle_add_full always attaches a source to the default context, which only the main
  // thread iterates; g_main_context_invoke could run the job right here when the main thread
  // has not entered its loop yet.
  auto* boxed = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        try {
          (*fn)();
        } catch (...) {
          // Nothing may escape into GTK's loop.
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace bw
