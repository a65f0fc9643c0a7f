/*
 * Tests reading the tail of the diagnostic log folder and the three diag commands. LogTailTest
 * works on a bare temporary folder and calls read_log_tail directly, checking which files count,
 * the order they come in and where the 60000-byte cut falls. DiagCommandsTest goes through the
 * command fixture twice. The first run has logging never started in this process. The second runs
 * in a child process after init_diag_log, writes a line, polls diag_read until the line shows up
 * and then opens the folder with the stub opener.
 */
#include "commands/diag_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "command_fixture.h"
#include "core/diag_log.h"

namespace bw_test {
namespace {

using nlohmann::json;

class LogTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/bw-logs-XXXXXX";
    logs_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(logs_); }
  std::string tail() { return bw::read_log_tail(logs_); }
  fs::path logs_;
};

TEST_F(LogTailTest, FilesComeOldestFirstEachAfterItsHeader) {
  write_file(logs_ / "log-2026-03-02.txt", "b1\nb2\n");
  write_file(logs_ / "log-2026-03-03.txt", "c1\n");
  // The files are written out of date order, and the expected reply lists them sorted by name,
  // which for these names puts the oldest first.
  write_file(logs_ / "log-2026-03-01.txt", "a1\n");
  EXPECT_EQ(tail(),
            "--- log-2026-03-01.txt\na1\n--- log-2026-03-02.txt\nb1\nb2\n"
            "--- log-2026-03-03.txt\nc1\n");
}

TEST_F(LogTailTest, OnlyLowerCaseTxtNamesWithAStemCount) {
  write_file(logs_ / "log-2026-03-01.txt", "a1\n");
  write_file(logs_ / "notes.TXT", "upper\n");
  write_file(logs_ / ".txt", "no stem\n");
  write_file(logs_ / "old.txt.bak", "old\n");
  write_file(logs_ / "a.b.txt", "dotted\n");
  // Bytes that are not valid UTF-8 leave this file with only its header in the expected reply. The
  // directory x.txt likewise gets a header and no text.
  write_file(logs_ / "bad.txt", std::string("ok \xff\xfe bytes\n"));
  fs::create_directories(logs_ / "x.txt");
  EXPECT_EQ(tail(), "--- a.b.txt\ndotted\n--- bad.txt\n--- log-2026-03-01.txt\na1\n--- x.txt\n");
}

TEST_F(LogTailTest, KeepsTheNewest60000BytesCutOnACharacter) {
  struct Case {
    const char* what;
    std::string older, newest;
    std::string expected_start;  // the first bytes of the reply
  };
  // "é" is two bytes: a cut inside it moves forward to the next character.
  std::string newest_odd;
  for (int i = 0; i < 40000; ++i) newest_odd += "\xc3\xa9";
  newest_odd += "z";
  // Worked numbers for the second case: the older header (23 bytes) plus 20000 bytes, then the
  // newest header (23) plus 50000 bytes, make 70046. Keeping 60000 leaves 60000 - 50023 = 9977
  // bytes of the older file's tail ahead of the newest header.
  const Case cases[] = {
      {"newest alone is longer", "older\n", std::string(40000, 'a') + std::string(60000, 'b'),
       std::string(60000, 'b')},
      {"newest 50000, older 20000", std::string(20000, 'o'), std::string(50000, 'n'),
       std::string(60000 - 50000 - 23, 'o') + "--- log-2026-03-02.txt\n"},
      {"cut inside a character", "older\n", newest_odd, "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    write_file(logs_ / "log-2026-03-01.txt", c.older);
    write_file(logs_ / "log-2026-03-02.txt", c.newest);
    const std::string reply = tail();
    EXPECT_LE(reply.size(), bw::kDiagReadLimit);
    // A cut moved forward skips at most three bytes, the rest of a four-byte UTF-8 character.
    EXPECT_GE(reply.size(), bw::kDiagReadLimit - 3);
    EXPECT_EQ(reply.substr(0, c.expected_start.size()), c.expected_start);
    // Whatever the cut, the reply ends with the newest file's last bytes.
    EXPECT_EQ(reply.substr(reply.size() - 10), c.newest.substr(c.newest.size() - 10));
  }
}

TEST_F(LogTailTest, NoFolderGivesNothing) {
  EXPECT_EQ(bw::read_log_tail(std::nullopt), "");
  EXPECT_EQ(bw::read_log_tail(logs_ / "missing"), "");
}

class DiagCommandsTest : public CommandTest {};

// This test program never turns logging on, so the commands see it off.
TEST_F(DiagCommandsTest, WithLoggingOff) {
  // log_dir stays empty until init_diag_log runs.
  ASSERT_FALSE(bw::log_dir());
  EXPECT_EQ(call("diag_read").resolved, "\"\"");
  EXPECT_EQ(call("diag_open").rejected, "no log folder");
  // With logging off, diag_log still resolves and writes nothing.
  EXPECT_EQ(call("diag_log", {{"text", "[main] error: x"}}).resolved, "null");
  EXPECT_TRUE(opener_calls().empty());
}

// Logging on is once per process, so this runs in a process of its own.
TEST_F(DiagCommandsTest, WithLoggingOn) {
  // The threadsafe style re-runs the test binary for the child, so the fixture's SetUp runs again
  // in the child before the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto finish = [this](int code) {
          fs::remove_all(root_);  // the child ends without TearDown
          // _exit skips atexit handlers and static destructors, so only the parent reports
          // results, and the exit code tells which check failed.
          _exit(code);
        };
        bw::init_diag_log(root_ / "appdata");
        const fs::path logs = root_ / "appdata" / "logs";
        Answer logged = call("diag_log", {{"text", "[main] slow: state\r\ntook long"}});
        if (logged.resolved != "null") finish(2);
        std::string text;
        for (int i = 0; i < 3000 && text.find("took long") == std::string::npos; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          text = json::parse(*call("diag_read").resolved).get<std::string>();
        }
        if (text.find(" [main] slow: state | took long\n") == std::string::npos) finish(3);
        if (text.rfind("--- log-", 0) != 0) finish(4);
        if (call("diag_open").resolved != json(logs.string()).dump()) finish(5);
        if (wait_for_opener_calls(1) != std::vector<std::vector<std::string>>{{logs.string()}}) {
          finish(6);
        }
        finish(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bw_test
