// The document dialogs on a real display (run under Xvfb). A worker thread asks, as the commands
// do; the test answers the dialog on the main thread, as the user would.
#include "host/gtk_dialogs.h"
#include "host/main_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace bw {
namespace {

using Answer = std::optional<std::string>;

// Returns the first toplevel of the given type that is shown, or null. The list GTK hands back is
// freed, but the widgets in it are not.
GtkWidget* visible_toplevel(GType type) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

// Runs the main loop, calling `step` every 50 ms (also inside GTK's own nested loops) until the
// answer is there; gives up after 20 s.
Answer run_until_answered(std::future<Answer>& answer, std::function<void()> step) {
  // State shared with the timeout callback through a raw pointer. It must outlive the source,
  // which is removed before this function returns.
  struct Pump {
    std::future<Answer>* answer;
    std::function<void()> step;
    GMainLoop* loop;
    gint64 deadline;
  } pump{&answer, std::move(step), g_main_loop_new(nullptr, FALSE),
         g_get_monotonic_time() + 20 * G_USEC_PER_SEC};
  // Every 50 ms the callback quits the loop once the future is ready or the deadline has passed;
  // otherwise it runs one step of the test's script.
  guint source = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pump*>(data);
        if (p->answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
            g_get_monotonic_time() > p->deadline) {
          g_main_loop_quit(p->loop);
          // The source stays scheduled until it is removed right after the loop returns, so the
          // callback cannot run with a dangling pointer to pump.
          return G_SOURCE_CONTINUE;
        }
        p->step();
        return G_SOURCE_CONTINUE;
      },
      &pump);
  g_main_loop_run(pump.loop);
  g_source_remove(source);
  g_main_loop_unref(pump.loop);
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "no answer";
  // On a timeout the worker is still inside the dialog. Cancelling the chooser lets it return, so
  // the std::async future's destructor does not wait forever.
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Let the worker go: close whatever dialog is still open.
    if (GtkWidget* chooser = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    return std::nullopt;
  }
  return answer.get();
}

// Names of the chooser's filters, in the order they were added. Only the list is freed; the
// filters belong to the chooser.
std::vector<std::string> filter_names(GtkFileChooser* chooser) {
  std::vector<std::string> names;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* l = filters; l != nullptr; l = l->next) {
    names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
  }
  g_slist_free(filters);
  return names;
}

class GtkDialogs : public ::testing::Test {
 protected:
  // GTK is initialised once for the whole suite; without a display every test is skipped, not
  // failed.
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display";
    std::string pattern = (std::filesystem::temp_directory_path() / "bw-dlg-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so afterward pattern names the new directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Two filters, so the test can check that both are offered and in this order.
  const std::vector<FileFilter> save_filters_ = {{"Word document", {"docx"}},
                                                 {"Writer document", {"odt"}}};
  static inline bool display_ = false;
  std::filesystem::path dir_;
  Host host_;
};

TEST_F(GtkDialogs, SaveDialogAnswersTheChosenPathOrNothing) {
  GtkDocDialogs dialogs(host_);
  const std::string title = "Make a new document for your notes (.docx = Word, .odt = Writer)";
  // The same dialog is run twice, once accepted and once cancelled, so the answer for each
  // response can be compared.
  for (GtkResponseType response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL}) {
    // std::launch::async forces a separate thread. The lambda captures dialogs and title by
    // reference, and both outlive the future.
    auto answer = std::async(std::launch::async, [&] {
      return dialogs.save_file(title, "Phone notes.docx", save_filters_);
    });
    // In stage 0 the step checks the dialog and points it at the temporary folder; on later ticks
    // it only counts up until it answers.
    int stage = 0;
    Answer path = run_until_answered(answer, [&] {
      GtkWidget* w = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
      if (w == nullptr) return;
      auto* chooser = GTK_FILE_CHOOSER(w);
      if (stage == 0) {
        EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(w))), title);
        gchar* name = gtk_file_chooser_get_current_name(chooser);  // ours to free
        EXPECT_STREQ(name, "Phone notes.docx");
        g_free(name);
        EXPECT_EQ(filter_names(chooser),
                  (std::vector<std::string>{"Word document", "Writer document"}));
        gtk_file_chooser_set_current_folder(chooser, dir_.c_str());
        stage = 1;
      } else if (stage++ == 5) {
        gtk_dialog_response(GTK_DIALOG(w), response);
      }
    });
    if (response == GTK_RESPONSE_ACCEPT) {
      // An accepted dialog answers the folder it was pointed at joined with the suggested name.
      EXPECT_EQ(path, (dir_ / "Phone notes.docx").string());
    } else {
      EXPECT_EQ(path, std::nullopt);
    }
  }
}

// Replacing a file that exists is asked first; declining keeps the dialog open.
TEST_F(GtkDialogs, SaveDialogAsksBeforeReplacingAFile) {
  const std::filesystem::path existing = dir_ / "Ideas.docx";
  std::ofstream(existing) << "mine";
  GtkDocDialogs dialogs(host_);
  for (GtkResponseType confirm : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    auto answer = std::async(
        std::launch::async, [&] { return dialogs.save_file("Save", "Ideas.docx", save_filters_); });
    int stage = 0;
    bool asked = false;
    Answer path = run_until_answered(answer, [&] {
      // The replace question is a message dialog shown over the chooser, so it is looked for
      // before the chooser.
      if (GtkWidget* question = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG)) {
        asked = true;
        gtk_dialog_response(GTK_DIALOG(question), confirm);
        if (confirm == GTK_RESPONSE_CANCEL) stage = 100;  // then cancel the chooser itself
        return;
      }
      GtkWidget* w = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
      if (w == nullptr) return;
      if (stage == 0) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), dir_.c_str());
        stage = 1;
      } else if (stage++ == 5) {
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
      } else if (stage == 101) {
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      }
    });
    // The file already exists, so both rounds must have shown the question.
    EXPECT_TRUE(asked);
    if (confirm == GTK_RESPONSE_ACCEPT) {
      EXPECT_EQ(path, existing.string());
    } else {
      EXPECT_EQ(path, std::nullopt);
    }
    std::ifstream in(existing);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "mine");  // the dialog itself never writes
  }
}

TEST_F(GtkDialogs, OpenDialogAnswersTheChosenFile) {
  // The file's extension is upper case, while the filter below lists lowercase extensions.
  const std::filesystem::path doc = dir_ / "Notes.ODT";
  std::ofstream(doc) << "x";
  GtkDocDialogs dialogs(host_);
  const std::vector<FileFilter> filters = {{"Word or Writer document", {"docx", "odt"}}};
  auto answer = std::async(std::launch::async, [&] {
    return dialogs.open_file("The document your notes go into (Word .docx or Writer .odt)",
                             filters);
  });
  int stage = 0;
  Answer path = run_until_answered(answer, [&] {
    GtkWidget* w = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (w == nullptr) return;
    auto* chooser = GTK_FILE_CHOOSER(w);
    if (stage == 0) {
      EXPECT_EQ(filter_names(chooser), (std::vector<std::string>{"Word or Writer document"}));
      // Selecting by full path also moves the chooser to the file's folder. Waiting before
      // accepting gives the selection time to take effect.
      gtk_file_chooser_select_filename(chooser, doc.c_str());
      stage = 1;
    } else if (stage++ == 10) {
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    }
  });
  EXPECT_EQ(path, doc.string());
}

// post_to_main queues the call onto the main loop, so open_file runs on the main thread.
// run_until_answered pumps that loop and expects an empty answer before the 20 s deadline.
TEST_F(GtkDialogs, AskingFromTheMainThreadAnswersNothingInsteadOfHanging) {
  GtkDocDialogs dialogs(host_);
  std::promise<Answer> result;
  auto answer = result.get_future();
  post_to_main([&] { result.set_value(dialogs.open_file("x", {})); });
  Answer path = run_until_answered(answer, [] {});
  EXPECT_EQ(path, std::nullopt);
}

TEST(AnyCasePattern, MatchesEveryCase) {
  EXPECT_EQ(any_case_pattern("docx"), "*.[dD][oO][cC][xX]");
  // Each letter becomes a bracket holding its lower and upper case; a digit stays as it is.
  EXPECT_EQ(any_case_pattern("7z"), "*.7[zZ]");
}

}  // namespace
}  // namespace bw
