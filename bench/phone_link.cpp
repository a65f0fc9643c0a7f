// The phone link over loopback: /hello and /notes (5 notes, auto add off) with 1 and 32 clients at
// once, over an inbox of 0 and 10,000 notes. Prints requests per second, median and 99th
// percentile latency, and the 99th percentile of /notes as a ratio to one save_state of the same
// state measured in this run (the floor: every upload saves the data files once).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/data_files.h"
#include "phone_link/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// From 127.0.0.<source>, so that many clients stay within the server's places per address.
std::string roundtrip(int source, std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(source));
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // When connect fails, answer stays empty, and run counts that as a failed request.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string_view rest = request;
    // send may take only part of the request, so the loop sends the rest. MSG_NOSIGNAL makes a
    // closed peer return an error, which ends the loop, instead of raising SIGPIPE.
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buffer[16384];
    // The loop ends only when recv returns 0 or an error, so it waits for the server to close the
    // connection.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size()));
  return values[std::min(index, values.size() - 1)];
}

struct Figures {
  double per_second, median_ms, p99_ms;
};

// Each of the clients threads sends per_client requests one after another. Throughput is the total
// count over the wall time from before the threads start to after all have joined: for example, 32
// × 100 = 3200 requests.
Figures run(std::uint16_t port, const std::string& request, int clients, int per_client) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  int failures = 0;
  // Each thread writes only its own latency vector and failure slot, so no counter is shared while
  // the threads run. They are summed after join.
  std::vector<int> failed(clients, 0);
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        std::string answer = roundtrip(c, port, request);
        latencies[c].push_back(Millis(Clock::now() - t0).count());
        // The latency of a failed request is still recorded and counts toward the percentiles.
        if (!answer.starts_with("HTTP/1.1 200 ")) ++failed[c];
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    failures += failed[c];
  }
  if (failures) std::printf("  (%d requests failed)\n", failures);
  return {static_cast<double>(all.size()) / seconds, percentile(all, 0.5), percentile(all, 0.99)};
}

bw::InNote filler(std::uint64_t id) {
  bw::InNote entry;
  entry.id = id;
  entry.ts = 1700000000 + static_cast<std::int64_t>(id);
  entry.received = "Tue 14 Nov, 22:13";
  entry.via = "wifi";
  entry.note.title = "Note " + std::to_string(id);
  entry.note.kind = "text";
  entry.note.text = "Buy bread, call the plumber about the kitchen tap, book the room for Friday.";
  return entry;
}

// One save_state of the state as it is now, the fastest of a few.
double save_floor_ms() {
  // Starts above any real time, so the first save sets best.
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    // The handle from lock_state lives until the end of each iteration, so it covers the timed
    // save.
    auto state = bw::lock_state();
    auto t0 = Clock::now();
    // A failed save is no floor: it may stop long before a whole one would.
    if (!bw::save_state(*state).ok()) return std::nan("");
    best = std::min(best, Millis(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  // mkdtemp replaces the XXXXXX in place, so pattern then names the created folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "bw-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "data");
  setenv("USERPROFILE", (dir / "home").c_str(), 1);
  setenv("COMPUTERNAME", "BENCH", 1);
  (void)bw::set_app_state(bw::AppState{});

  // Port 0 lets the system choose a free port, which is read back from server->port.
  auto server = bw::bind_phone_server_at("127.0.0.1", 0);
  if (!server) return 1;
  std::uint16_t port = server->port;
  // The jthread hands its stop_token to the accept loop. request_stop and join at the end stop it
  // before the folder is removed.
  std::jthread loop([s = std::move(*server)](std::stop_token stop) mutable {
    bw::http_accept_loop(std::move(s), {}, stop);
  });

  std::string notes_body = R"({"notes":[)";
  for (int i = 0; i < 5; ++i) {
    if (i) notes_body += ',';
    notes_body += R"({"title":"Shopping )" + std::to_string(i) +
                  R"(","kind":"list","items":[{"t":"milk"},{"t":"eggs","done":true}]})";
  }
  notes_body += "]}";
  // The k value equals the pin set on the state below.
  const std::string hello = "GET /hello?k=1234 HTTP/1.1\r\nHost: pc\r\n\r\n";
  // Content-Length is the body's size in bytes.
  const std::string notes = "POST /notes?k=1234 HTTP/1.1\r\nHost: pc\r\nContent-Length: " +
                            std::to_string(notes_body.size()) + "\r\n\r\n" + notes_body;

  std::printf("%-8s %-7s %-8s %10s %10s %10s %12s\n", "inbox", "route", "clients", "req/s",
              "median ms", "p99 ms", "p99/save");
  for (std::uint64_t inbox_size : {0, 10000}) {
    {
      // The state is replaced under the lock before each inbox size, so the uploads of the
      // previous size do not carry over.
      auto state = bw::lock_state();
      *state = bw::AppState{};
      state->data_dir = dir / "data";
      state->settings.pin = "1234";
      state->settings.linked = true;
      for (std::uint64_t id = 1; id <= inbox_size; ++id) state->inbox.push_back(filler(id));
    }
    for (int clients : {1, 32}) {
      // One client sends 2000 requests, and 32 clients send 100 each, 3200 in all.
      Figures f = run(port, hello, clients, clients == 1 ? 2000 : 100);
      std::printf("%-8llu %-7s %-8d %10.0f %10.3f %10.3f %12s\n",
                  static_cast<unsigned long long>(inbox_size), "/hello", clients, f.per_second,
                  f.median_ms, f.p99_ms, "-");
    }
    for (int clients : {1, 32}) {
      // A larger inbox gets fewer uploads: 300 or 32 × 20 = 640 with an empty inbox, 60 or 32 × 4
      // = 128 with 10,000 notes.
      int per_client = inbox_size == 0 ? (clients == 1 ? 300 : 20) : (clients == 1 ? 60 : 4);
      Figures f = run(port, notes, clients, per_client);
      // The floor is measured after the run, on the state as the uploads left it.
      double floor = save_floor_ms();
      if (std::isnan(floor)) {
        std::fprintf(stderr, "could not measure: the data files could not be saved\n");
        return 1;
      }
      std::printf("%-8llu %-7s %-8d %10.0f %10.3f %10.3f %8.2f (save %.3f ms)\n",
                  static_cast<unsigned long long>(inbox_size), "/notes", clients, f.per_second,
                  f.median_ms, f.p99_ms, f.p99_ms / floor, floor);
    }
  }
  loop.request_stop();
  loop.join();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing at exit.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
