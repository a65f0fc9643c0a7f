// The document dialogs on GTK: each runs on the main thread while the calling worker thread
// waits for the answer. No lock may be held by the caller.
#pragma once

#include "document/doc_dialogs.h"
#include "host/host.h"

namespace bw {

class GtkDocDialogs : public DocDialogs {
 public:
  explicit GtkDocDialogs(Host& host) : host_(host) {}
  std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> open_file(const std::string& title,
                                       const std::vector<FileFilter>& filters) override;

 private:
  std::optional<std::string> run(GtkFileChooserAction action, const std::string& title,
                                 const std::string& suggested_name,
                                 const std::vector<FileFilter>& filters);
  Host& host_;
};

// "*.docx" written so that it also matches "NOTES.DOCX".
std::string any_case_pattern(const std::string& extension);

}  // namespace bw
