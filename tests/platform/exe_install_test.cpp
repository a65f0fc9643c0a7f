/*
 * Tests replace_executable and remove_install_leftovers in scratch folders. replace_executable
 * must put the new bytes at the program path, keep the old permission bits minus set-user-ID and
 * set-group-ID, and leave no extra file behind. It must also fail without side effects on a
 * missing path or a folder. When it is killed at any moment in a forked child, it must leave
 * either the old or the new program whole. remove_install_leftovers must delete only regular files
 * next to the program named '.<name>.update-' followed by six letters or digits.
 */
#include "platform/exe_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/update_test_support.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

// Counts every entry, hidden names included, so a stray temporary file changes the result.
std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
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
    // The explicit length keeps the embedded NUL, and the 100000 extra bytes mean that more than a
    // tiny write is compared byte for byte.
    const std::string bytes = std::string("new\0bytes", 9) + std::string(100000, 'z');
    Status s = replace_executable(exe, bytes);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(test::read_file(exe), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    // One entry means no temporary file is left beside the program after each case.
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST(ReplaceExecutable, FailsWithoutLeavingAnything) {
  test::TempFolder dir;
  fs::create_directories(dir.path() / "a-folder");
  // A missing program and a folder in its place both fail; in both cases the folder ends up
  // holding only a-folder, which survives as a folder.
  for (const char* name : {"missing", "a-folder"}) {
    Status s = replace_executable(dir.path() / name, "new");
    EXPECT_FALSE(s.ok()) << name;
    EXPECT_EQ(entries(dir.path()), 1u) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "a-folder"));
}

// An install killed at any moment leaves the old program or the new one, whole; the temporary
// file it may leave goes at the next start.
TEST(ReplaceExecutable, AnInstallKilledMidwayLeavesAWholeProgram) {
  test::TempFolder dir;
  const fs::path exe = dir.path() / "brindlewick-pc";
  // Big enough that writing one takes a while.
  const std::string old_program = "old" + std::string(8 << 20, 'o');
  const std::string new_program = "new" + std::string(8 << 20, 'n');
  test::write_file(exe, old_program);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);

  // Round r waits 3·r ms before the kill, from 0 up to 21 ms, so the kills land at different
  // points in the child's work.
  for (int round = 0; round < 8; ++round) {
    // The child never leaves its loop, so it never returns into the test framework; only SIGKILL
    // ends it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)replace_executable(exe, new_program);
        (void)replace_executable(exe, old_program);
      }
    }
    ::usleep(static_cast<useconds_t>(3000 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    SCOPED_TRACE(round);
    const std::string now = test::read_file(exe);
    // Only the size is printed on failure, since the content runs to megabytes.
    EXPECT_TRUE(now == old_program || now == new_program) << now.size() << " bytes";
    // A killed install may leave a temporary file; the cleanup must then leave only the program's
    // name in the folder.
    remove_install_leftovers(exe);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"brindlewick-pc"});
  }
}

// Temporary files of installs cut short go at start; files that only look like them stay.
TEST(RemoveInstallLeftovers, RemovesOnlyTheInstallersTemporaryFiles) {
  test::TempFolder dir;
  const fs::path exe = dir.path() / "brindlewick-pc";
  test::write_file(exe, "the program");
  // Six letters or digits after the prefix, in any case, including a literal XXXXXX.
  const std::set<std::string> leftovers = {
      ".brindlewick-pc.update-a1B2c3", ".brindlewick-pc.update-000000",
      ".brindlewick-pc.update-zzzzzz", ".brindlewick-pc.update-XXXXXX"};
  for (const auto& name : leftovers) test::write_file(dir.path() / name, "cut");
  // Each look-alike breaks one part of the pattern. Some have five or seven characters, or a
  // non-alphanumeric or non-ASCII character. Others carry a suffix or an empty tail, a missing or
  // doubled leading dot, or a changed case. The rest use another separator, word or program name.
  const std::set<std::string> look_alikes = {".brindlewick-pc.update-a1B2c",
                                             ".brindlewick-pc.update-a1B2c34",
                                             ".brindlewick-pc.update-a1B2c-",
                                             ".brindlewick-pc.update-a1B2 3",
                                             ".brindlewick-pc.update-a1B2\xc3\xa9",
                                             ".brindlewick-pc.update-a1B2c3.bak",
                                             ".brindlewick-pc.update-",
                                             "brindlewick-pc.update-a1B2c3",
                                             "..brindlewick-pc.update-a1B2c3",
                                             ".Brindlewick-pc.update-a1B2c3",
                                             ".brindlewick-pc.updateXa1B2c3",
                                             ".brindlewick-pc.Update-a1B2c3",
                                             ".brindlewick-pc.tmp-a1B2c3",
                                             ".other-program.update-a1B2c3",
                                             ".brindlewick-pc.json.a1B2c3",
                                             "notes.txt"};
  for (const auto& name : look_alikes) test::write_file(dir.path() / name, "mine");
  // The installer's naming, but not what it makes: a folder, and a link whose target stays.
  fs::create_directory(dir.path() / ".brindlewick-pc.update-Dir123");
  test::write_file(dir.path() / ".brindlewick-pc.update-Dir123" / "inside", "mine");
  fs::create_symlink(dir.path() / "notes.txt", dir.path() / ".brindlewick-pc.update-Lnk123");

  remove_install_leftovers(exe);

  std::set<std::string> want = look_alikes;
  want.insert({"brindlewick-pc", ".brindlewick-pc.update-Dir123", ".brindlewick-pc.update-Lnk123"});
  EXPECT_EQ(names_in(dir.path()), want);
  // Look-alikes must keep their content as well as their names.
  for (const auto& name : look_alikes)
    EXPECT_EQ(test::read_file(dir.path() / name), "mine") << name;
  EXPECT_EQ(test::read_file(dir.path() / ".brindlewick-pc.update-Dir123" / "inside"), "mine");
  EXPECT_EQ(test::read_file(exe), "the program");

  // The pattern follows the program file's name; a missing folder is no error.
  test::write_file(dir.path() / ".bw.update-a1B2c3", "cut");
  // With bw as the program, .bw.update- files are removed while the .brindlewick-pc name stays.
  remove_install_leftovers(dir.path() / "bw");
  EXPECT_FALSE(fs::exists(dir.path() / ".bw.update-a1B2c3"));
  EXPECT_TRUE(fs::exists(dir.path() / ".brindlewick-pc.update-a1B2c"));
  // The call must return normally when the folder does not exist.
  remove_install_leftovers(dir.path() / "missing" / "brindlewick-pc");
}

}  // namespace
}  // namespace bw
