/*
 * Tests read_update_manifest on JSON text. A complete manifest yields the version text, the parsed
 * version, the notes, and a map from platform name to url and signature. Notes may be left out or
 * set to null, and either way they come back empty. Every malformed input is refused, and its
 * error must contain a phrase naming the cause: not JSON, not an object, a missing or non-text
 * version, a version that is not semantic, notes that are not text, missing platforms, or a
 * platform entry without a url or signature.
 */
#include "platform/update_manifest.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

TEST(UpdateManifest, ReadsVersionNotesAndPackages) {
  // The extra pub_date key does not stop the read.
  Result<UpdateManifest> m = read_update_manifest(R"({"version":"0.1.20","notes":"Faster relay",
      "pub_date":"2026-12-01","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"c2ln"},
      "windows-x86_64":{"url":"https://x/w","signature":"d2lu"}}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version_text, "0.1.20");
  // The version text is also parsed, so its patch part is the number 20.
  EXPECT_EQ(m->version.patch, 20u);
  EXPECT_EQ(m->notes, "Faster relay");
  // Every platform entry is kept, not only this system's.
  ASSERT_EQ(m->platforms.size(), 2u);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://x/p");
  EXPECT_EQ(m->platforms.at("linux-x86_64").signature, "c2ln");
}

TEST(UpdateManifest, NotesMayBeMissingOrNull) {
  for (const char* json : {R"({"version":"1.0.0","platforms":{}})",
                           R"({"version":"1.0.0","notes":null,"platforms":{}})"}) {
    Result<UpdateManifest> m = read_update_manifest(json);
    ASSERT_TRUE(m.ok()) << json;
    EXPECT_FALSE(m->notes.has_value()) << json;
  }
}

TEST(UpdateManifest, RefusesMalformedManifests) {
  struct Case {
    const char* json;
    const char* says;
  } cases[] = {
      {"<html>Welcome</html>", "not JSON"},
      {"", "not JSON"},
      {R"(["0.1.20"])", "not a JSON object"},
      {R"({"platforms":{}})", "no version"},
      {R"({"version":20,"platforms":{}})", "no version"},
      {R"({"version":"0.1.x","platforms":{}})", "not a semantic version: 0.1.x"},
      {R"({"version":"v0.1.20","platforms":{}})", "not a semantic version"},
      {R"({"version":"0.1.20","notes":7,"platforms":{}})", "notes are not a text"},
      {R"({"version":"0.1.20"})", "no platforms"},
      {R"({"version":"0.1.20","platforms":[]})", "no platforms"},
      {R"({"version":"0.1.20","platforms":{"linux-x86_64":{"url":"https://x/p"}}})",
       "lacks a url or signature"},
      {R"({"version":"0.1.20","platforms":{"linux-x86_64":"https://x/p"}})", "lacks a url"},
  };
  for (const Case& c : cases) {
    Result<UpdateManifest> m = read_update_manifest(c.json);
    ASSERT_FALSE(m.ok()) << c.json;
    // Only the named phrase is required; the rest of the error can vary.
    EXPECT_NE(m.error().find(c.says), std::string::npos) << c.json << " -> " << m.error();
  }
}

}  // namespace
}  // namespace bw
