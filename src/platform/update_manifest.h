// The update manifest on the maker's server, a small JSON object:
//   {"version": "0.1.20", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}
// "notes" may be missing or null. Keys we do not know are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/semver.h"

namespace bw {

struct ManifestPackage {
  std::string url;
  std::string signature;  // the padded standard base64 of the package's ".minisig" file
};

struct UpdateManifest {
  Version version;
  std::string version_text;  // as the manifest writes it
  std::optional<std::string> notes;
  std::map<std::string, ManifestPackage, std::less<>> platforms;
};

// Fails with a short description of what is wrong, for the diagnostic log.
Result<UpdateManifest> read_update_manifest(std::string_view json);

// The manifest's name for this system, e.g. "linux-x86_64".
std::string update_platform();

// The trusted comment that the signature of a package offered as `version` for `platform` must
// carry, byte for byte: "brindlewick-pc 0.1.20 linux-x86_64" (the program's name, the manifest's
// version as written, the platform, one space apart). It ties the signature to the offer, so a
// package signed for an older version or another system cannot be offered as this one.
std::string release_comment(std::string_view version, std::string_view platform);

}  // namespace bw
