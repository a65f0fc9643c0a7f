#include "box_folder/claude_messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "box_folder/box_folder.h"
#include "core/app_state.h"
#include "core/data_files.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "core/time_text.h"

namespace bw {
namespace fs = std::filesystem;

namespace {

enum class Written { yes, exists, failed };

// Creating the file is the existence test, so two deliveries of one message at the same moment
// still give one file. A file that could not be written whole is removed, so the next delivery
// writes it afresh instead of skipping a torn copy.
Written create_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? Written::exists : Written::failed;
  bool ok = write_all(fd, content) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return Written::failed;
  }
  return Written::yes;
}

}  // namespace

SystemTime claude_message_time(std::int64_t at_ms, SystemTime now) {
  if (at_ms <= 0) return now;
  using std::chrono::seconds;
  // Whole seconds only; a time past what the clock can hold (with a day to spare for the local
  // offset) is no date, and the message takes the current time.
  const std::int64_t secs = at_ms / 1000;
  const std::int64_t limit =
      std::chrono::duration_cast<seconds>(SystemTime::max().time_since_epoch()).count() - 86400;
  if (secs > limit) return now;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(secs)));
}

std::string claude_message_title(std::string_view text) {
  std::string title;
  bool blank_pending = false;
  // Made well-formed first: whatever the text holds, the name gets only whole characters.
  const std::string clean = lossy_utf8(trim_white_space(text));
  const std::string_view head = first_chars(clean, 40);
  for (std::size_t i = 0; i < head.size();) {
    // Decode one code point of valid UTF-8.
    unsigned char lead = static_cast<unsigned char>(head[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < len && i + k < head.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(head[i + k]) & 0x3F);
    }
    if (is_alphanumeric(c)) {
      if (blank_pending && !title.empty()) title += ' ';
      blank_pending = false;
      title.append(head.substr(i, len));
    } else {
      blank_pending = true;
    }
    i += len;
  }
  return title;
}

std::string claude_message_id_suffix(std::string_view id) {
  std::string kept;
  for (char c : id) {
    if (kept.size() == 16) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  return kept.empty() ? std::string() : " [" + kept + "]";
}

std::string claude_message_file_name(const ClaudeMsg& message, SystemTime now) {
  const SystemTime when = claude_message_time(message.at, now);
  return file_time_text(when) + " " + claude_message_title(message.text) +
         claude_message_id_suffix(message.id) + ".md";
}

std::string claude_message_content(const ClaudeMsg& message, std::string_view via, SystemTime now) {
  const SystemTime when = claude_message_time(message.at, now);
  std::string content = "From Brindlewick (";
  content += via;
  content += "), " + heading_time_text(when) + "\n\n";
  content += trim_white_space(message.text);
  content += '\n';
  return content;
}

Result<std::size_t> write_claude_messages(const std::vector<ClaudeMsg>& messages,
                                          std::string_view via) {
  const fs::path folder = box_subfolder("For Claude");
  std::size_t written = 0;
  bool failed = false;
  for (const ClaudeMsg& message : messages) {
    if (trim_white_space(message.text).empty()) continue;
    const SystemTime now = std::chrono::system_clock::now();
    const fs::path path = folder / claude_message_file_name(message, now);
    switch (create_file(path, claude_message_content(message, via, now))) {
      case Written::yes:
        ++written;
        break;
      case Written::exists:
        break;
      case Written::failed:
        // The others are still tried: each one saved now is skipped when the phone sends again.
        failed = true;
        break;
    }
  }
  if (failed) return fail("Couldn't save the messages for Claude on the PC - try again");
  return written;
}

void log_claude_messages(std::size_t count, std::string_view via) {
  const std::string messages = count == 1 ? "1 message" : std::to_string(count) + " messages";
  const std::string suffix = via == "internet" ? " (over the internet)" : "";
  StateGuard state = lock_state();
  push_log_line(*state, count, "claude", messages + " for Claude" + suffix);
  const SaveReport saved = save_state(*state);
  if (!saved.ok()) {
    push_log_line(*state, count, "waiting", saved.text() + " - the messages are in For Claude");
  }
}

}  // namespace bw
