/*
 * Tests bw::open_with_desktop and bw::opener_argument using small shell scripts named xdg-open or
 * gio, placed in a private folder that SetUp makes the whole of PATH. Each script writes its own
 * pid and its arguments, NUL-separated, to a temporary file and then renames it into place, so
 * wait_for_record finds either no record or a complete one. The tests read that record to check
 * the exact argument list, the fallback to gio, the error when neither program exists, and that
 * the finished child is waited for. TearDown restores PATH and removes the folder.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What a stub opener recorded: its own pid, then its arguments.
struct Recorded {
  // The shell's $$, so this is the stub process itself; the reaping test watches its /proc entry.
  long pid = 0;
  std::vector<std::string> args;
};

// The stub runs detached from the test, so wait for its record (generously; it only guards
// against a hang).
std::optional<Recorded> wait_for_record(const fs::path& file) {
  // Polls every 10 ms up to 3000 times, about 30 seconds in all; the file appears only once the
  // stub's mv has run.
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Recorded r;
  std::vector<std::string> fields;
  std::string field;
  // Every field, the last one included, is written with a trailing NUL, so "123\0/x\0" gives the
  // fields {"123", "/x"}; any text after the last NUL is dropped.
  for (char c : content) {
    if (c == '\0') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // A record with no terminated field at all counts as none.
  if (fields.empty()) return std::nullopt;
  // std::stol throws if the first field is not a number.
  r.pid = std::stol(fields[0]);
  r.args.assign(fields.begin() + 1, fields.end());
  return r;
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/bw-opener-XXXXXX";
    dir_ = mkdtemp(pattern);
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    // getenv gives null when PATH is unset; in that case an empty PATH is restored.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // Only the stubs can be found, so a test that adds none has no opener at all.
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // A stand-in for an opener program that records its pid and arguments, NUL-separated.
  fs::path add_stub(const std::string& name) {
    fs::path record = dir_ / (name + ".record");
    fs::path script = bin_ / name;
    // The script writes to record.tmp and then renames it, so the record is never seen half
    // written.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ printf '%s\\0' \"$$\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; "
                             "done; } > '"
                          << record.string() << ".tmp'\n/bin/mv '" << record.string() << ".tmp' '"
                          << record.string() << "'\n";
    // owner_all includes the execute bit that the opener needs to run the script.
    fs::permissions(script, fs::perms::owner_all);
    return record;
  }

  fs::path dir_, bin_;
  std::string old_path_;
};

// The name contains a space, a semicolon, quotes, $( ) and backticks; if a shell read it, either
// substitution would create `planted`. The test passes only if the stub gets exactly one argument
// equal to the path and `planted` never exists.
TEST_F(OpenerTest, HandsThePathOverAsOneArgumentWithoutAShell) {
  fs::path record = add_stub("xdg-open");
  fs::path planted = dir_ / "planted";
  std::string path = (dir_ / "a b; touch x \"q\" 'q' $(touch ").string() + planted.string() +
                     ") `touch " + planted.string() + "`.docx";

  ASSERT_TRUE(bw::open_with_desktop(path).ok());

  std::optional<Recorded> seen = wait_for_record(record);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->args, std::vector<std::string>{path});
  EXPECT_FALSE(fs::exists(planted));
}

// A relative path that begins with '-' or looks like an address gets a "./" prefix; an absolute
// path is passed through unchanged even if it contains "-x".
TEST_F(OpenerTest, RelativePathsCannotPassForOptionsOrAddresses) {
  struct Case {
    const char* path;
    const char* argument;
  } cases[] = {{"-x", "./-x"},
               {"--help", "./--help"},
               {"http://example.org", "./http://example.org"},
               {"/abs/-x", "/abs/-x"}};
  for (const Case& c : cases) EXPECT_EQ(bw::opener_argument(c.path), c.argument) << c.path;

  fs::path record = add_stub("xdg-open");
  // The "./" prefix must also reach the program that is actually started.
  ASSERT_TRUE(bw::open_with_desktop("--version").ok());
  std::optional<Recorded> seen = wait_for_record(record);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->args, std::vector<std::string>{"./--version"});
}

// Only gio is on PATH, so the opener calls it with "open" followed by the path.
TEST_F(OpenerTest, FallsBackToGioWhenXdgOpenIsMissing) {
  fs::path record = add_stub("gio");
  ASSERT_TRUE(bw::open_with_desktop("/some/folder").ok());
  std::optional<Recorded> seen = wait_for_record(record);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->args, (std::vector<std::string>{"open", "/some/folder"}));
}

// PATH holds an empty folder, so the spawn fails with ENOENT and that error's system text comes
// back.
TEST_F(OpenerTest, NoOpenerGivesTheSystemText) {
  bw::Status opened = bw::open_with_desktop("/some/file.docx");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "No such file or directory (os error 2)");
}

TEST_F(OpenerTest, FinishedOpenerIsReaped) {
  fs::path record = add_stub("xdg-open");
  ASSERT_TRUE(bw::open_with_desktop("/x").ok());
  std::optional<Recorded> seen = wait_for_record(record);
  ASSERT_TRUE(seen);
  // A zombie keeps its /proc entry until its parent waits for it.
  fs::path proc = "/proc/" + std::to_string(seen->pid);
  for (int i = 0; i < 3000 && fs::exists(proc); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(proc));
}

}  // namespace
