// The native file dialogs behind the new- and choose-document commands. The host implements them
// on the GUI thread; tests use a fake.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bw {

struct FileFilter {
  std::string name;                     // e.g. "Word document"
  std::vector<std::string> extensions;  // without the dot, e.g. {"docx"}
};

class DocDialogs {
 public:
  virtual ~DocDialogs() = default;
  // Both block the calling (non-GUI) thread until the user answers. No value: cancelled, or the
  // answer is not a file-system path. The save dialog asks before replacing an existing file.
  virtual std::optional<std::string> save_file(const std::string& title,
                                               const std::string& suggested_name,
                                               const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> open_file(const std::string& title,
                                               const std::vector<FileFilter>& filters) = 0;
};

}  // namespace bw
