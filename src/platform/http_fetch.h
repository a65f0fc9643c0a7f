// One HTTP GET with libcurl for the self-updater: HTTPS only (a stand-in on 127.0.0.1 may be
// allowed plain HTTP), connection and total time-outs, a floor on the rate, and a cap on the
// answer's size.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace bw {

struct FetchLimits {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{60000};
  std::size_t max_bytes = 1 << 20;
  // A transfer whose rate over the last window is below this floor has stalled and is given up,
  // however much of the total time is left: one that stopped, trickles, or comes in bursts with
  // long pauses between them. The floor is far below any link that could bring a package within
  // the total time.
  std::size_t low_speed_bytes_per_second = 1024;
  std::chrono::milliseconds low_speed_window{30000};
  bool allow_loopback_http = false;  // plain http://127.0.0.1 for stand-in servers in tests
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// Any status is a reply; the failure texts are for a refused address, a transfer that failed,
// stalled or took too long, and an answer over the cap.
Result<HttpReply> http_get(const std::string& url, std::string_view accept,
                           const FetchLimits& limits);

}  // namespace bw
