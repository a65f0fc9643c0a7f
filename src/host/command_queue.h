// One worker thread that runs queued jobs one at a time, in the order they were queued. The
// page's commands run here, never on the GTK main thread, since a command may wait for the state
// lock while a document is being written.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace bw {

class CommandQueue {
 public:
  CommandQueue();
  // Runs what is queued, then ends the thread.
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Never blocks on a running job. A job that throws is dropped; the queue goes on.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace bw
