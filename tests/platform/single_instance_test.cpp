/*
 * Tests claim_single_instance in a fresh temporary folder. The first claim holds the instance, and
 * a later claim in the same folder hands its Launch over instead, so handed_over() is true. The
 * holder receives the Launch through the callback given to its guard's serve(). Other tests check
 * that a socket file left by an ended holder does not capture the next launch, that a holder that
 * never serves makes the second claim fail within its time limit, and that encode_launch and
 * decode_launch round-trip while refusing damaged bytes.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace bw {
namespace {

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "bw-si-XXXXXX").string();
    // mkdtemp writes the folder name into the string's own buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  auto first = claim_single_instance(dir_, {{"brindlewick-pc"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_FALSE(first->handed_over());

  std::mutex m;
  std::condition_variable cv;
  std::vector<Launch> seen;
  // The callback runs while this thread waits on cv, so `seen` is shared and is only touched under
  // m.
  first->guard->serve([&](Launch l) {
    std::lock_guard lock(m);
    seen.push_back(std::move(l));
    cv.notify_all();
  });

  // An empty argument and one with a space must arrive unchanged.
  const Launch second{{"brindlewick-pc", "--hidden", "", "with space"}, "/home/someone/Docs"};
  auto claim = claim_single_instance(dir_, second);
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_TRUE(claim->handed_over());

  std::unique_lock lock(m);
  // Waits up to 10 seconds for the first Launch to arrive.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0], second);
}

TEST_F(SingleInstance, TheLockPassesOnWhenTheFirstEnds) {
  {
    // `first` is destroyed at the end of this block, which lets go of the instance.
    auto first = claim_single_instance(dir_, {{"a"}, "/"});
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(first->handed_over());
  }
  // The socket file of the ended program is still there; the next launch must not hand over to it.
  auto next = claim_single_instance(dir_, {{"b"}, "/"}, std::chrono::milliseconds(200));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_FALSE(next->handed_over());
}

TEST_F(SingleInstance, AHolderThatNeverAnswersIsReportedNotWaitedOnForever) {
  auto first = claim_single_instance(dir_, {{"a"}, "/"});
  ASSERT_TRUE(first.ok());
  // No serve(): connections queue but are never acknowledged.
  auto second = claim_single_instance(dir_, {{"b"}, "/"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(second.ok());
}

TEST(LaunchMessage, RoundTripsAndRefusesDamagedInput) {
  // One argument contains a NUL byte, so the encoding cannot rely on NUL separators.
  const Launch launch{{"prog", "--hidden", std::string("a\0b", 3)}, "/tmp/x"};
  const std::string bytes = encode_launch(launch);
  auto back = decode_launch(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, launch);

  // Refused inputs are: empty, plain text, one byte short, one byte extra, and the BWLAUNCH1
  // prefix followed by fields that do not match the bytes that follow.
  const std::vector<std::string> bad = {
      "",
      "hello",
      bytes.substr(0, bytes.size() - 1),
      bytes + "x",
      std::string("BWLAUNCH1") + std::string("\xff\xff\xff\xff", 4) + std::string(4, '\0'),
      std::string("BWLAUNCH1") + std::string(3, '\0') + "\x01" + "\x7f\xff\xff\xff",
  };
  for (const std::string& b : bad) EXPECT_FALSE(decode_launch(b).ok()) << b.size();
}

}  // namespace
}  // namespace bw
