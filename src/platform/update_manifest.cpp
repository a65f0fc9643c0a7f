/*
 * Turns the manifest JSON into an UpdateManifest, failing with a short reason at the first missing
 * or mistyped field, and provides the platform name and the signature comment that an offer is
 * checked against. Keys that are not known are ignored, because only the named fields are looked
 * up.
 */
#include "platform/update_manifest.h"

#include <nlohmann/json.hpp>

#include "core/app_info.h"

namespace bw {
namespace {

using Json = nlohmann::json;

const Json* text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

Result<UpdateManifest> read_update_manifest(std::string_view json) {
  // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
  const Json doc = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("the manifest is not JSON");
  if (!doc.is_object()) return fail("the manifest is not a JSON object");

  UpdateManifest manifest;
  const Json* version = text_field(doc, "version");
  if (version == nullptr) return fail("the manifest has no version text");
  manifest.version_text = version->get<std::string>();
  std::optional<Version> parsed = parse_version(manifest.version_text);
  if (!parsed)
    return fail("the manifest's version is not a semantic version: " + manifest.version_text);
  manifest.version = std::move(*parsed);

  // A missing or null "notes" leaves notes empty; any other type that is not a string fails.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail("the manifest's notes are not a text");
    manifest.notes = notes->get<std::string>();
  }

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return fail("the manifest has no platforms object");
  }
  // One bad entry fails the whole manifest, even when that entry is for another system.
  for (const auto& [name, entry] : platforms->items()) {
    const Json* url = entry.is_object() ? text_field(entry, "url") : nullptr;
    const Json* signature = entry.is_object() ? text_field(entry, "signature") : nullptr;
    if (url == nullptr || signature == nullptr) {
      return fail("the manifest's package for " + name + " lacks a url or signature text");
    }
    manifest.platforms.emplace(
        name, ManifestPackage{url->get<std::string>(), signature->get<std::string>()});
  }
  return manifest;
}

// The name is fixed when the program is compiled, so an i686 build running on an x86_64 kernel
// still asks for the i686 package.
std::string update_platform() {
  // The processor the program was built for, not the one the kernel reports.
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

// The version goes in exactly as passed, so build data such as "+b1" stays part of the comment
// that must match.
std::string release_comment(std::string_view version, std::string_view platform) {
  std::string out = kProgramName;
  out += ' ';
  out += version;
  out += ' ';
  out += platform;
  return out;
}

}  // namespace bw
