/*
 * Parses version text into a Version and orders two Versions by semver precedence. parse_version
 * works from the right: build data after the first '+' is checked and dropped, pre-release
 * identifiers after the first '-' are checked and kept, and what is left must be exactly three
 * numeric parts. compare_versions compares the three numbers first, then the pre-release lists one
 * identifier at a time through compare_identifiers.
 */
#include "platform/semver.h"

#include <charconv>

namespace bw {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric part: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // "007" fails the leading-zero test here; a value too large for 64 bits makes from_chars report
  // out of range below, so both give nothing.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept, so "1..2" gives three parts with an empty middle and "" gives one empty
// part; the callers then refuse blank identifiers and wrong part counts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Digit strings of equal length compare by text, which matches numeric order because leading zeros
// were refused: "9" < "10" by length, "10" < "11" by text. Other identifiers compare by byte, so
// "Z" < "a". The result is only a sign, not -1 or 1.
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers come first
  return a.compare(b);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Build identifiers may keep leading zeros, unlike pre-release ones; "1.0.0+" fails because its
  // one empty part is not an identifier.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) {
        return std::nullopt;
      }
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;  // a release comes after its pre-releases
  }
  // The first differing identifier decides; when one list is a prefix of the other, the longer
  // comes later: 1.0.0-alpha < 1.0.0-alpha.1.
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0)
      return c < 0 ? -1 : 1;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace bw
