// The real updater: reads the update manifest from the maker's server, compares versions,
// downloads the package, checks its minisign signature, that the signature was made for the
// offered version and this system, and that the package is a program for this system, and puts
// it in place of the installed program file. Every refusal goes to the diagnostic log. The
// restart is the host's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/http_fetch.h"
#include "platform/minisign.h"
#include "platform/updater.h"

namespace bw {

inline constexpr const char* kNoReleaseJson =
    "Could not fetch a valid release JSON from the remote";
inline constexpr const char* kDownloadStatus = "Download request failed with status: ";
inline constexpr const char* kSignedForAnotherRelease =
    "The update's signature was made for another release: ";

struct UpdaterSettings {
  std::string endpoint;  // the manifest's address
  MinisignKey key;
  std::string current_version;
  std::filesystem::path executable;  // the installed program file the package replaces
  std::string platform;              // the manifest's name for this system
  FetchLimits manifest_limits;
  FetchLimits package_limits;
};

// Limits for the shipped program: small manifest, a package of at most 256 MiB.
FetchLimits default_manifest_limits();
FetchLimits default_package_limits();

std::unique_ptr<Updater> make_self_updater(UpdaterSettings settings);

// The updater of the fixed configuration's updater object ({"endpoints": [one address],
// "pubkey": ..., ...}). The manifest's host follows the maker's server setting; a test build takes
// the key from BRINDLEWICK_UPDATE_PUBKEY when set, and may reach a stand-in over plain http on
// 127.0.0.1.
Result<std::unique_ptr<Updater>> make_configured_updater(const nlohmann::ordered_json& config,
                                                         const std::string& current_version,
                                                         const std::filesystem::path& executable);

}  // namespace bw
