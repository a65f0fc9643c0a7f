/*
 * Formats a moment as local time through a small pattern language of its own. It takes the fields
 * from localtime_r and uses fixed English day and month names instead of strftime's
 * locale-dependent ones. The four named helpers each pass one fixed pattern to format_local_time.
 */
#include "core/time_text.h"

#include <ctime>

namespace bw {
namespace {

// Fixed English names: the user's locale must never change what is written into documents.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Pads the magnitude and puts the sign before the zeros, so -5 with width 2 gives "-05".
void append_padded(std::string& out, long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

}  // namespace

std::string format_local_time(SystemTime t, std::string_view pattern) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds(t));
  std::tm fields{};
  // If the time cannot be converted to local time, the UTC fields are used instead.
  if (localtime_r(&seconds, &fields) == nullptr) gmtime_r(&seconds, &fields);

  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A lone "%" at the end of the pattern is written as it stands.
    if (c != '%' || i + 1 >= pattern.size()) {
      out += c;
      continue;
    }
    const char spec = pattern[++i];
    switch (spec) {
      case 'a':
        out += kWeekdays[fields.tm_wday % 7];
        break;
      case 'b':
        out += kMonths[fields.tm_mon % 12];
        break;
      case 'd':
        append_padded(out, fields.tm_mday, 2);
        break;
      case 'Y':
        append_padded(out, 1900L + fields.tm_year, 4);
        break;
      case 'm':
        append_padded(out, fields.tm_mon + 1, 2);
        break;
      case 'H':
        append_padded(out, fields.tm_hour, 2);
        break;
      case 'M':
        append_padded(out, fields.tm_min, 2);
        break;
      case 'S':
        append_padded(out, fields.tm_sec, 2);
        break;
      case '%':
        out += '%';
        break;
      // "%-d" writes the day without padding, so the 5th gives 5 rather than 05; a "-" followed by
      // anything else falls through and is written out as "%-".
      case '-':
        if (i + 1 < pattern.size() && pattern[i + 1] == 'd') {
          ++i;
          out += std::to_string(fields.tm_mday);
          break;
        }
        [[fallthrough]];
      default:
        out += '%';
        out += spec;
    }
  }
  return out;
}

std::string short_time_text(SystemTime t) {
  return format_local_time(t, "%a %-d %b, %H:%M");
}
std::string heading_time_text(SystemTime t) {
  return format_local_time(t, "%a %-d %b %Y, %H:%M");
}
std::string file_time_text(SystemTime t) {
  return format_local_time(t, "%Y-%m-%d %H%M%S");
}
std::string backup_time_text(SystemTime t) {
  return format_local_time(t, "%Y%m%d-%H%M%S");
}

}  // namespace bw
