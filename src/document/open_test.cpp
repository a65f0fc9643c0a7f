#include "document/open_test.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "core/text.h"

namespace bw {
namespace {

// `entry` is a Word owner file of the document whose lower-cased name is `lower_name`.
bool is_owner_file_of(std::string_view lower_name, std::string_view entry) {
  if (entry.size() <= 4 || entry.substr(0, 2) != "~$") return false;
  std::string tail = to_lower_unicode(lossy_utf8(entry.substr(2)));
  return lower_name.ends_with(tail);
}

}  // namespace

bool has_word_owner_file(std::string_view name, const std::vector<std::string>& entries) {
  std::string lower_name = to_lower_unicode(name);
  for (const std::string& entry : entries) {
    if (is_owner_file_of(lower_name, entry)) return true;
  }
  return false;
}

bool document_is_open(const std::filesystem::path& path) {
  const std::string raw_name = path.filename().native();
  std::filesystem::path folder = path.parent_path();
  struct stat info;
  // Writer names its lock file after the name's own bytes.
  std::filesystem::path lock = folder / (".~lock." + raw_name + "#");
  if (::stat(lock.c_str(), &info) == 0) return true;
  if (!path.has_parent_path()) return false;

  // One listing, names only, stopping at the first owner file.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  std::string lower_name = to_lower_unicode(lossy_utf8(raw_name));
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_owner_file_of(lower_name, entry->d_name)) return true;
  }
  return false;
}

}  // namespace bw
