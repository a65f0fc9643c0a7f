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

}  // namespace bw
