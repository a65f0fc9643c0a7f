/*
 * Checks the embedded page files. Each table entry must decompress to the same bytes as its source
 * file. Request paths must be normalised and decoded into table keys. Any path that finds no
 * usable entry, including one whose stored data is damaged, must be served the page's index.html
 * as text/html. Expected contents come from the source tree, and the generated notices file comes
 * from the build tree.
 */
#include "host/page_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace bw {
namespace {

// Maps a table key to the file it was built from, under directories the build passes in as macros.
std::string read_source(const std::string& key) {
  // The notices are made by the build; the other files are the page's sources.
  std::string path = key == "/THIRD-PARTY-NOTICES.txt"
                         ? std::string(BW_BINARY_DIR) + "/src/host/generated/page" + key
                         : std::string(BW_SOURCE_DIR) + "/web" + key;
  // The file is opened in binary mode so the comparison is byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageAssets, EveryKeyDecompressesToItsSourceFile) {
  // The table holds exactly five files, so adding or removing a page file changes this count.
  ASSERT_EQ(page_asset_table().size(), 5u);
  for (const EmbeddedFile& e : page_asset_table()) {
    auto body = load_asset(page_asset_table(), e.key);
    ASSERT_TRUE(body.has_value()) << e.key;
    EXPECT_EQ(*body, read_source(std::string(e.key))) << e.key;
  }
  // Keys are matched exactly. In the first lookup the case differs; in the second the leading
  // slash is missing.
  EXPECT_FALSE(load_asset(page_asset_table(), "/Index.html").has_value());
  EXPECT_FALSE(load_asset(page_asset_table(), "index.html").has_value());
}

struct ServeCase {
  std::string path;
  std::string key;
  std::string content_type;
};

TEST(PageAssets, RequestPathsFindTheirFileOrFallBackToThePage) {
  // Each path must resolve to the given key and type. A fallback always reports index.html as its
  // key, whatever was asked for.
  const std::vector<ServeCase> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/index.html?view=main", "/index.html", "text/html"},
      {"/index.html#top", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/assets/index-CYV2lLWz.js", "/assets/index-CYV2lLWz.js", "text/javascript"},
      {"/assets/app-YykzsgP9.js?x=1", "/assets/app-YykzsgP9.js", "text/javascript"},
      {"/assets/index-DyCwjK1C.css", "/assets/index-DyCwjK1C.css", "text/css"},
      {"/THIRD-PARTY-NOTICES.txt", "/THIRD-PARTY-NOTICES.txt", "text/plain"},
      {"/THIRD-PARTY-NOTICES.txt/", "/THIRD-PARTY-NOTICES.txt", "text/plain"},
      // Percent-encoding and backslashes name the same parts.
      {"/assets%2Findex-DyCwjK1C.css", "/assets/index-DyCwjK1C.css", "text/css"},
      {"/assets\\app-YykzsgP9.js", "/assets/app-YykzsgP9.js", "text/javascript"},
      {"//assets//app-YykzsgP9.js", "/assets/app-YykzsgP9.js", "text/javascript"},
      // A missing file gets the page, typed by its content, not by the asked-for name.
      {"/missing.js", "/index.html", "text/html"},
      {"/%FF%FE.css", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},
  };
  for (const ServeCase& c : cases) {
    PageResponse r = serve_page_request(page_asset_table(), c.path);
    EXPECT_EQ(r.key, c.key) << c.path;
    EXPECT_EQ(r.content_type, c.content_type) << c.path;
    // Every answer carries a non-empty body, fallbacks included.
    EXPECT_FALSE(r.body.empty()) << c.path;
  }
}

TEST(PageAssets, KeysFromPathsDecodeLossily) {
  EXPECT_EQ(page_key_for_path("/a%20b.txt"), "/a b.txt");
  EXPECT_EQ(page_key_for_path("/%E2%82%AC.txt"), "/\xE2\x82\xAC.txt");
  // A lone invalid byte, and the cut-off multibyte sequence below, both become the same three-byte
  // replacement sequence instead of raw bytes.
  EXPECT_EQ(page_key_for_path("/%FF.txt"), "/\xEF\xBF\xBD.txt");
  EXPECT_EQ(page_key_for_path("/%E2%82.txt"), "/\xEF\xBF\xBD.txt");
  // A % that is not followed by two hex digits stays a literal character.
  EXPECT_EQ(page_key_for_path("/100%.txt"), "/100%.txt");
}

// A damaged entry counts as missing, so the request falls back to the page.
TEST(PageAssets, DamagedStreamsAreTreatedAsMissing) {
  // These are pointers into the static table; both entries must exist for the checks below to mean
  // anything.
  const EmbeddedFile* index = nullptr;
  const EmbeddedFile* notices = nullptr;
  for (const EmbeddedFile& e : page_asset_table()) {
    if (e.key == "/index.html") index = &e;
    if (e.key == "/THIRD-PARTY-NOTICES.txt") notices = &e;
  }
  ASSERT_NE(index, nullptr);
  ASSERT_NE(notices, nullptr);

  // A copy of the notices data with one zero byte appended after the end of its stream.
  std::vector<unsigned char> padded(notices->data.begin(), notices->data.end());
  padded.push_back(0x00);
  std::vector<unsigned char> garbage = {'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i'};
  // The spans point into notices, padded and garbage, all of which outlive the loop.
  const std::vector<std::span<const unsigned char>> damaged = {
      notices->data.first(notices->data.size() / 2),  // the input ends before the stream
      padded,                                         // bytes after the stream's end
      garbage,
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    // A two-entry table: the real index.html, so the fallback can be served, plus the damaged data
    // under a new key.
    const EmbeddedFile table[] = {*index, {"/notes.txt", damaged[i]}};
    EXPECT_FALSE(load_asset(table, "/notes.txt").has_value()) << i;
    PageResponse r = serve_page_request(table, "/notes.txt");
    EXPECT_EQ(r.key, "/index.html") << i;
    EXPECT_EQ(r.content_type, "text/html") << i;
  }
}

}  // namespace
}  // namespace bw
