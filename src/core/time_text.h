// Local time texts with English day and month names, whatever the locale.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"

namespace bw {

// Formats local time by a pattern of %a %b %-d %d %Y %m %H %M %S (and literal text).
std::string format_local_time(SystemTime t, std::string_view pattern);

// "%a %-d %b, %H:%M": received times, log lines, the added mark.
std::string short_time_text(SystemTime t);
// "%a %-d %b %Y, %H:%M": batch headings, the first line of a message for Claude.
std::string heading_time_text(SystemTime t);
// "%Y-%m-%d %H%M%S": message file names and renamed box files.
std::string file_time_text(SystemTime t);
// "%Y%m%d-%H%M%S": backup file names.
std::string backup_time_text(SystemTime t);

}  // namespace bw
