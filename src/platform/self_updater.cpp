/*
 * Implements the Updater interface. check fetches a JSON manifest, compares its version with the
 * running one and offers this platform's package. download_and_install takes that offer, fetches
 * the package, checks its minisign signature and signed comment, makes sure it is an ELF program
 * for this machine, and replaces the installed executable. make_configured_updater builds the
 * settings from the configuration's endpoints and pubkey, and puts the maker server's origin in
 * front of the endpoint's path. Each SelfUpdater holds all its state in its own UpdaterSettings.
 */
#include "platform/self_updater.h"

#include <curl/curl.h>

#include <cstdlib>
#include <optional>

#include "core/diag_log.h"
#include "core/maker_server.h"
#include "platform/elf_program.h"
#include "platform/exe_install.h"
#include "platform/semver.h"
#include "platform/update_manifest.h"

namespace bw {
namespace {

constexpr const char* kUpdaterSettings =
    "The updater's settings in the configuration are not usable";

// Only 2xx counts as success; any 3xx that reaches this point is treated as a failure.
bool is_success(long status) {
  return status >= 200 && status < 300;
}

class SelfUpdater final : public Updater {
 public:
  explicit SelfUpdater(UpdaterSettings settings) : s_(std::move(settings)) {}

  Result<std::optional<UpdateOffer>> check() override {
    Result<HttpReply> reply = http_get(s_.endpoint, "application/json", s_.manifest_limits);
    // Fetch, status and parse failures all give the user the same kNoReleaseJson text; the details
    // go to the diagnostic log.
    if (!reply) return no_release("update manifest " + s_.endpoint + ": " + reply.error());
    if (!is_success(reply->status)) {
      return no_release("update manifest " + s_.endpoint + ": status " +
                        std::to_string(reply->status));
    }
    Result<UpdateManifest> manifest = read_update_manifest(reply->body);
    if (!manifest) return no_release("update manifest " + s_.endpoint + ": " + manifest.error());
    std::optional<Version> running = parse_version(s_.current_version);
    // A running version that is not a semantic version is reported as its own failure, not as a
    // missing release.
    if (!running)
      return fail("The running version is not a semantic version: " + s_.current_version);
    // An equal or older manifest version means no update. That is an empty optional, which counts
    // as success, unlike the failures above.
    if (compare_versions(manifest->version, *running) <= 0) return std::optional<UpdateOffer>();

    auto package = manifest->platforms.find(s_.platform);
    // A newer release without a package for this platform is a failure, not "no update".
    if (package == manifest->platforms.end()) {
      return fail("The update " + manifest->version_text + " has no package for " + s_.platform);
    }
    return std::optional<UpdateOffer>(UpdateOffer{manifest->version_text, manifest->notes,
                                                  package->second.url, package->second.signature});
  }

  Status download_and_install(const UpdateOffer& offer) override {
    Status installed = install(offer);
    // Both success and refusal are logged, a refusal together with its reason.
    diag_log_write("update " + offer.version +
                   (installed ? std::string(" installed") : " refused: " + installed.error()));
    return installed;
  }

 private:
  Status install(const UpdateOffer& offer) {
    Result<HttpReply> reply =
        http_get(offer.package_url, "application/octet-stream", s_.package_limits);
    if (!reply) return fail("Download request failed: " + reply.error());
    if (!is_success(reply->status)) return fail(kDownloadStatus + std::to_string(reply->status));
    // Only the bytes that were checked are written.
    const std::string package = std::move(reply->body);
    Result<std::string> comment = verify_minisign(s_.key, offer.signature, package);
    if (!comment) return fail(comment.error());
    // The comment is signed: it names the release the package was signed as.
    const std::string offered = release_comment(offer.version, s_.platform);
    // The signed comment must equal the text release_comment builds from the offered version and
    // platform. A package properly signed for another release or platform is therefore refused
    // even though its signature checks out.
    if (*comment != offered) {
      return fail(std::string(kSignedForAnotherRelease) + "it names \"" + *comment +
                  "\", the offer is \"" + offered + "\"");
    }
    // The ELF header is examined only after the signature has passed, and its failure is passed on
    // unchanged.
    if (Status program = check_program_file(package, this_machine()); !program) return program;
    // The last step: nothing on disk changes until every check above has passed.
    if (Status put = replace_executable(s_.executable, package); !put) {
      return fail("Couldn't install the new program file: " + put.error());
    }
    return Status::success();
  }

  // What went wrong goes to the diagnostic log; the user gets the one text.
  static Failure no_release(const std::string& detail) {
    diag_log_write(detail);
    return fail(kNoReleaseJson);
  }

  UpdaterSettings s_;
};

// The configured endpoint's path on the maker's server.
std::optional<std::string> endpoint_on_maker_server(const std::string& configured) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* path = nullptr;
  if (curl_url_set(url, CURLUPART_URL, configured.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
    out = maker_server_origin() + path;
  }
  // Reached on every path; curl_free accepts null when no path was read.
  curl_free(path);
  curl_url_cleanup(url);
  return out;
}

}  // namespace

FetchLimits default_manifest_limits() {
  FetchLimits limits;
  limits.connect_timeout = std::chrono::seconds(15);
  limits.total_timeout = std::chrono::seconds(30);
  // For the manifest: a 64 KiB cap and 30 s in total.
  limits.max_bytes = 64 * 1024;
  return limits;
}

FetchLimits default_package_limits() {
  FetchLimits limits;
  limits.connect_timeout = std::chrono::seconds(15);
  limits.total_timeout = std::chrono::minutes(10);
  // For the package: a 256 MiB cap and ten minutes in total; the rate floor and its window keep
  // their FetchLimits defaults.
  limits.max_bytes = 256 * 1024 * 1024;
  return limits;
}

std::unique_ptr<Updater> make_self_updater(UpdaterSettings settings) {
  return std::make_unique<SelfUpdater>(std::move(settings));
}

Result<std::unique_ptr<Updater>> make_configured_updater(const nlohmann::ordered_json& config,
                                                         const std::string& current_version,
                                                         const std::filesystem::path& executable) {
  auto endpoints = config.find("endpoints");
  auto pubkey = config.find("pubkey");
  // Exactly one string endpoint is accepted; zero or several fail the same way as a missing or
  // non-string pubkey.
  if (endpoints == config.end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !(*endpoints)[0].is_string() || pubkey == config.end() || !pubkey->is_string()) {
    return fail(kUpdaterSettings);
  }
  std::optional<std::string> endpoint =
      endpoint_on_maker_server((*endpoints)[0].get<std::string>());
  if (!endpoint) return fail(kUpdaterSettings);

  std::string key_text = pubkey->get<std::string>();
  // Outside test builds this stays false, so plain http is refused even to 127.0.0.1.
  bool loopback_http = false;
#ifdef BRINDLEWICK_TEST_BUILD
  // Test builds talk to stand-in servers and take packages signed with a throw-away key.
  loopback_http = true;
  // In test builds a non-empty environment value replaces the configured key; an empty or unset
  // one keeps it.
  if (const char* from_env = std::getenv("BRINDLEWICK_UPDATE_PUBKEY"); from_env && *from_env) {
    key_text = from_env;
  }
#endif
  Result<MinisignKey> key = read_minisign_key(key_text);
  // A key that does not parse fails the whole setup before any network use.
  if (!key) return fail(key.error());

  UpdaterSettings settings;
  settings.endpoint = std::move(*endpoint);
  settings.key = *key;
  settings.current_version = current_version;
  settings.executable = executable;
  settings.platform = update_platform();
  settings.manifest_limits = default_manifest_limits();
  settings.package_limits = default_package_limits();
  // The manifest and package fetches share the same loopback setting.
  settings.manifest_limits.allow_loopback_http = loopback_http;
  settings.package_limits.allow_loopback_http = loopback_http;
  return make_self_updater(std::move(settings));
}

}  // namespace bw
