// Handing work to the GTK main thread from any other thread.
#pragma once

#include <functional>

namespace bw {

// Queues `job` to run on the main thread when it next handles its queue. Never runs it on the
// calling thread and never blocks.
void post_to_main(std::function<void()> job);

}  // namespace bw
