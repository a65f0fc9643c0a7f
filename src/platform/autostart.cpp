#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "core/app_info.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/text.h"

namespace bw {
namespace {

std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::string> executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return exe.string();
}

std::string entry_text(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brindlewick\n"
         "Exec=" +
         autostart_exec_value(executable) + "\n" + "Icon=" + kIconName + "\n";
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  std::optional<std::filesystem::path> config = absolute_env_dir("XDG_CONFIG_HOME");
  if (!config) {
    std::optional<std::filesystem::path> home = absolute_env_dir("HOME");
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  return *config / "autostart" / (std::string(kIdentifier) + ".desktop");
}

std::string autostart_exec_value(std::string_view executable) {
  // Quoting of the argument, then "%%" for field codes, then the string escapes of the file
  // format (so one backslash of the path ends up as four).
  std::string quoted = "\"";
  for (char c : lossy_utf8(executable)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" --hidden";
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '%':
        value += "%%";
        break;
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

Status set_autostart_entry(bool on) {
  std::optional<std::filesystem::path> entry = autostart_entry_path();
  if (!on) {
    if (!entry) return Status::success();  // nowhere an entry could be
    // ENOTDIR: a file stands where the folder would be, so there is no entry either.
    if (::unlink(entry->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return fail(os_error_text(errno));
    }
    return Status::success();
  }
  Result<std::string> exe = executable_path();
  if (!exe) return fail(exe.error());
  // The whole entry appears at once or not at all: a login in between sees the old file or the
  // new one, never half of it.
  if (!entry || !replace_file_atomically(*entry, entry_text(*exe), 0644)) {
    return fail(kAutostartRefused);
  }
  return Status::success();
}

}  // namespace bw
