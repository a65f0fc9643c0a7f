#include "commands/diag_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/diag_log.h"
#include "core/text.h"
#include "platform/opener.h"

namespace bw {
namespace {

bool has_txt_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "txt";
}

// The file's text, or "" when it cannot be read (a folder, say) or is not UTF-8.
std::string read_utf8_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !is_valid_utf8(bytes)) return {};
  return bytes;
}

}  // namespace

Reply diag_log(std::string text) {
  try {
    std::thread(diag_log_thread, text).detach();
  } catch (const std::system_error&) {
    // No thread to be had: write the line here rather than lose it.
    diag_log_write(text);
  }
  return null_reply();
}

Reply diag_open() {
  std::optional<std::filesystem::path> folder = log_dir();
  if (!folder) return fail(kNoLogFolder);
  const std::string path = folder->native();
  (void)open_with_desktop(path);  // the path is the answer; the file manager is a courtesy
  return text_reply(lossy_utf8(path));
}

Reply diag_read() {
  return text_reply(read_log_tail(log_dir()));
}

std::string read_log_tail(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder, ec);
  std::vector<std::filesystem::path> logs;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (has_txt_extension(it->path().filename().native())) logs.push_back(it->path());
  }
  std::sort(logs.begin(), logs.end());

  // Gathered newest first, then put back in order; older files are not opened once enough is in.
  std::vector<std::string> parts;
  std::size_t total = 0;
  for (auto p = logs.rbegin(); p != logs.rend() && total < kDiagReadLimit; ++p) {
    std::string part = "--- " + lossy_utf8(p->filename().native()) + "\n" + read_utf8_file(*p);
    total += part.size();
    parts.push_back(std::move(part));
  }
  std::string acc;
  acc.reserve(total);
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) acc += *part;

  if (acc.size() <= kDiagReadLimit) return acc;
  std::size_t start = acc.size() - kDiagReadLimit;
  while (start < acc.size() && (static_cast<unsigned char>(acc[start]) & 0xC0) == 0x80) ++start;
  return acc.substr(start);
}

}  // namespace bw
