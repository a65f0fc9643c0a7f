/*
 * Checks that a CommandQueue runs posted jobs on another thread, strictly one after another and in
 * posting order. A job that throws must not stop the jobs after it. Destroying the queue must run
 * every job still queued before it returns.
 */
#include "host/command_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bw {
namespace {

TEST(CommandQueue, RunsJobsOneAtATimeInOrderOffTheCallingThread) {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  {
    CommandQueue queue;
    for (int i = 0; i < 50; ++i) {
      queue.post([&, i] {
        // A second job starting while another is still running would find the count nonzero here.
        if (running.fetch_add(1) != 0) overlapped = true;
        if (std::this_thread::get_id() == caller) on_caller = true;
        std::this_thread::yield();
        {
          std::lock_guard lock(m);
          order.push_back(i);
        }
        running.fetch_sub(1);
        if (i == 3) throw std::runtime_error("a failing command");  // the queue goes on
      });
    }
  }  // the destructor runs what is queued
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
}

}  // namespace
}  // namespace bw
