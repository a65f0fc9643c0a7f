// Semantic versions ("MAJOR.MINOR.PATCH", an optional "-pre.release" and "+build"), read
// strictly and ordered by semver precedence: 0.1.100 > 0.1.19 > 0.1.9, 1.0.0-rc.1 < 1.0.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
};

// Nothing when the text is not a semantic version (leading zeros, missing parts, blanks, a "v").
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` comes before, equals or comes after `b`; build data is ignored.
int compare_versions(const Version& a, const Version& b);

}  // namespace bw
