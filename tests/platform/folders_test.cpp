/*
 * Tests where per-user data goes. app_data_dir is checked against combinations of XDG_DATA_HOME
 * and HOME. temp_data_dir runs with TMPDIR pointed at a scratch folder. It must give a private
 * 0700 folder named after the effective user ID and reuse it across calls. It must tighten that
 * folder's mode when the folder is the user's own, and pick a fresh folder when the name is taken
 * by a link, a file or another user's folder. ensure_private_dir must create missing parents, make
 * the last level private, and refuse a path that is a file or lies under one.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/scoped_env.h"
#include "core/scoped_temp_dir.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself rather than its target; 0xFFFF lies outside 07777, so a failed
// lstat never equals a real mode.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 07777;
}

TEST(AppDataDir, XdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<fs::path> expected;
  };
  // Only an absolute XDG_DATA_HOME is taken; otherwise HOME/.local/share is used. An empty,
  // relative or unset HOME gives no folder at all.
  const Case cases[] = {
      {"/x/data", "/home/me", fs::path("/x/data/com.vantle.brindlewick.pc")},
      {"relative/data", "/home/me", fs::path("/home/me/.local/share/com.vantle.brindlewick.pc")},
      {"", "/home/me", fs::path("/home/me/.local/share/com.vantle.brindlewick.pc")},
      {std::nullopt, "/home/me", fs::path("/home/me/.local/share/com.vantle.brindlewick.pc")},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(app_data_dir(), c.expected)
        << c.xdg.value_or("(unset)") << " / " << c.home.value_or("(unset)");
  }
}

class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TMPDIR", tmp_.path().string()); }
  // Named brindlewick- plus the effective user ID, inside the scratch TMPDIR.
  fs::path usual_name() const { return tmp_.path() / ("brindlewick-" + std::to_string(geteuid())); }

  ScopedTempDir tmp_;
  ScopedEnv env_;
};

TEST_F(TempDataDir, PrivatePerUserFolderReusedAcrossRuns) {
  const Result<fs::path> first = temp_data_dir();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, usual_name());
  EXPECT_EQ(mode_of(*first), 0700u);
  // A file written now must still be there on the next call, which shows the folder is reused and
  // not recreated.
  std::ofstream(*first / "settings.json") << "{}";

  const Result<fs::path> again = temp_data_dir();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(fs::exists(*again / "settings.json"));
}

TEST_F(TempDataDir, OwnFolderWithLooseModeIsTightened) {
  fs::create_directory(usual_name());
  chmod(usual_name().c_str(), 0777);
  const Result<fs::path> dir = temp_data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, usual_name());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

// Whatever squats on the usual name, the data goes to a fresh private folder instead.
TEST_F(TempDataDir, UntrustedNameGivesAFreshFolder) {
  const fs::path elsewhere = tmp_.path() / "planted";
  fs::create_directory(elsewhere);
  struct Case {
    const char* name;
    void (*plant)(const fs::path& usual, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"symlink to a folder",
       [](const fs::path& usual, const fs::path& target) {
         fs::create_directory_symlink(target, usual);
       }},
      {"plain file", [](const fs::path& usual, const fs::path&) { std::ofstream(usual) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(usual_name(), elsewhere);
    const Result<fs::path> dir = temp_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_NE(*dir, usual_name());
    EXPECT_EQ(dir->parent_path(), tmp_.path());
    // symlink_status checks that the result is itself a real folder, not a link that resolves to
    // one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*dir)));
    EXPECT_EQ(mode_of(*dir), 0700u);
    // Removes the planted link or file so the next case starts from the same state.
    fs::remove(usual_name());
  }
  // The link's target stays empty, so nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(TempDataDir, SomeoneElsesFolderIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by another user";
  fs::create_directory(usual_name());
  // Handing the folder to another user ID needs root; afterwards the loose mode must be left
  // exactly as it was set.
  ASSERT_EQ(chown(usual_name().c_str(), 65534, 65534), 0);
  chmod(usual_name().c_str(), 0777);
  const Result<fs::path> dir = temp_data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_NE(*dir, usual_name());
  EXPECT_EQ(mode_of(usual_name()), 0777u);  // not ours to change
}

TEST(EnsurePrivateDir, CreatesParentsAndAPrivateLastLevel) {
  ScopedTempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "data";
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  chmod(dir.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(dir).ok());  // an existing folder of ours is fine, made private
  EXPECT_EQ(mode_of(dir), 0700u);

  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(ensure_private_dir(tmp.path() / "file").ok());
  // Fails both where the path is a file and where a file stands in place of a parent.
  EXPECT_FALSE(ensure_private_dir(tmp.path() / "file" / "below").ok());
}

}  // namespace
}  // namespace bw
