/*
 * Runs the document file dialogs for a worker thread. The worker hands the chooser's set-up to the
 * main thread and then waits on a future. The chooser's response handler fulfils the promise,
 * which wakes the worker, and then frees both the run state and the chooser.
 */
#include "host/gtk_dialogs.h"

#include <future>
#include <memory>

#include "host/main_thread.h"

namespace bw {
namespace {

struct DialogRun {
  std::promise<std::optional<std::string>> answer;
  GtkFileChooserNative* chooser = nullptr;
};

// Takes ownership of the DialogRun given as user data. Any response other than accept, or an
// accepted choice with no local path, answers nullopt.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // NULL when the choice is not a local file-system path.
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) {
      path = name;
      g_free(name);
    }
  }
  run->answer.set_value(std::move(path));
  // Releases the reference from gtk_file_chooser_native_new; the run itself is freed when `run`
  // leaves scope.
  g_object_unref(dialog);
}

}  // namespace

// Matches an extension in any letter case: "docx" gives "*.[dD][oO][cC][xX]". Characters without
// case stay as they are, so "mp3" gives "*.[mM][pP]3".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = g_ascii_tolower(c);
    char upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

std::optional<std::string> GtkDocDialogs::save_file(const std::string& title,
                                                    const std::string& suggested_name,
                                                    const std::vector<FileFilter>& filters) {
  return run(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name, filters);
}

std::optional<std::string> GtkDocDialogs::open_file(const std::string& title,
                                                    const std::vector<FileFilter>& filters) {
  return run(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", filters);
}

std::optional<std::string> GtkDocDialogs::run(GtkFileChooserAction action, const std::string& title,
                                              const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters) {
  // Waiting here on the main thread would never end.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;

  // Kept on the heap because on_response frees it on the main thread once the answer is set.
  auto* run = new DialogRun;
  std::future<std::optional<std::string>> answer = run->answer.get_future();
  Host* host = &host_;
  post_to_main([=] {
    GtkWindow* parent = nullptr;
    // The window is used as parent only while it is shown, and the dialog is modal only when it
    // has a parent.
    if (host->window != nullptr && gtk_widget_get_visible(host->window)) {
      parent = GTK_WINDOW(host->window);
    }
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, action, saving ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, FALSE);
    // Restricts choices to local files, so an accepted choice normally yields a file-system path.
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (saving) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!suggested_name.empty()) gtk_file_chooser_set_current_name(fc, suggested_name.c_str());
    }
    for (const FileFilter& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    run->chooser = chooser;
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // Blocks the worker until the main thread's response handler sets the answer.
  return answer.get();
}

}  // namespace bw
