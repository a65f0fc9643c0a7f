#include "platform/exe_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/update_test_support.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReplaceExecutable, PutsTheBytesInPlaceWithTheOldPermissions) {
  test::TempFolder dir;
  const fs::path exe = dir.path() / "brindlewick-pc";
  struct Case {
    mode_t before, after;
  } cases[] = {{0755, 0755}, {0700, 0700}, {0750, 0750}, {04755, 0755}, {02711, 0711}};
  for (const Case& c : cases) {
    test::write_file(exe, "old");
    ASSERT_EQ(::chmod(exe.c_str(), c.before), 0);
    const std::string bytes = std::string("new\0bytes", 9) + std::string(100000, 'z');
    Status s = replace_executable(exe, bytes);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(test::read_file(exe), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST(ReplaceExecutable, FailsWithoutLeavingAnything) {
  test::TempFolder dir;
  fs::create_directories(dir.path() / "a-folder");
  for (const char* name : {"missing", "a-folder"}) {
    Status s = replace_executable(dir.path() / name, "new");
    EXPECT_FALSE(s.ok()) << name;
    EXPECT_EQ(entries(dir.path()), 1u) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "a-folder"));
}

}  // namespace
}  // namespace bw
