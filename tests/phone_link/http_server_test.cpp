// The server around the routes: connection limits, time-outs, stalled and vanishing clients,
// malformed requests, thread and listener failures, binding.
#include "phone_link/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <new>

#include "core/app_state.h"
#include "phone_link/phone_link_fixture.h"

namespace bw::testing {
namespace {

bool close_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

class HttpServerTest : public PhoneLinkTest {};

TEST_F(HttpServerTest, StalledClientDoesNotHoldUpOthers) {
  start_server();
  UniqueFd stalled_head = connect_to(port_);
  send_bytes(stalled_head.get(), "POST /notes?k=1234 HTTP/1.1\r\nHost: pc\r\n");
  UniqueFd stalled_body = connect_to(port_);
  send_bytes(stalled_body.get(), notes_request_head());

  EXPECT_EQ(ask("GET", "/hello?k=1234").status, 200);
  Answer notes = ask("POST", "/notes?k=1234", R"({"notes":[{"title":"x"}]})");
  EXPECT_EQ(notes.status, 200);
}

// What the server sent, and whether it ended the connection itself (not the client's receive
// time-out ending the wait).
struct Ending {
  std::string answer;
  bool closed = false;
};

Ending read_until_closed(int fd) {
  Ending out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    out.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return out;
  }
}

// Sends `first`, then `more` every `pause` until the server answers or closes; false when it did
// not within `limit` sends.
bool send_until_answered(int fd, std::string_view first, std::string_view more,
                         std::chrono::milliseconds pause, int limit) {
  send_bytes(fd, first);
  pollfd answer_due{fd, POLLIN, 0};
  for (int i = 0; i < limit; ++i) {
    if (::poll(&answer_due, 1, static_cast<int>(pause.count())) != 0) return true;
    if (!send_bytes(fd, more)) return true;  // closed: the reset came back
  }
  return false;
}

// Each rule is the only one that can end its case (the others are far away), so a loaded
// machine cannot make one case end by another rule.
TEST_F(HttpServerTest, SlowClientsAreCutOff) {
  using std::chrono::milliseconds;
  const milliseconds never(600000);
  auto restart = [&](milliseconds io, milliseconds head, milliseconds request) {
    stop_server();
    PhoneServerOptions options;
    options.io_timeout = io;
    options.head_timeout = head;
    options.request_timeout = request;
    start_server(options);
  };

  // Silent after connecting: a read waits too long.
  restart(milliseconds(200), never, never);
  UniqueFd silent = connect_to(port_);
  Ending ending = read_until_closed(silent.get());
  EXPECT_TRUE(ending.closed);
  EXPECT_EQ(ending.answer, "");

  // A body that stops: a read waits too long.
  UniqueFd stopped_body = connect_to(port_);
  send_bytes(stopped_body.get(), notes_request_head());
  ending = read_until_closed(stopped_body.get());
  EXPECT_TRUE(ending.closed);
  Answer answer = parse_answer(ending.answer);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"The notes didn't arrive whole - try again","ok":false})");

  // A head sent a byte at a time that never ends: cut at the head's deadline, though every byte
  // comes well within any read time-out.
  restart(never, milliseconds(400), never);
  UniqueFd dribble = connect_to(port_);
  EXPECT_TRUE(send_until_answered(dribble.get(), "GET /hello?k=1234 HTTP/1.1\r\nX-Long: ", "x",
                                  milliseconds(20), 3000));
  ending = read_until_closed(dribble.get());
  EXPECT_TRUE(ending.closed);
  EXPECT_EQ(ending.answer, "");

  // A body that keeps coming, a byte at a time: ends at the deadline of the whole request, and
  // never before it.
  restart(never, never, milliseconds(1000));
  UniqueFd crawling_body = connect_to(port_);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      send_until_answered(crawling_body.get(), notes_request_head(), " ", milliseconds(50), 1200));
  const auto took = std::chrono::steady_clock::now() - started;
  ending = read_until_closed(crawling_body.get());
  EXPECT_TRUE(ending.closed);
  EXPECT_EQ(parse_answer(ending.answer).status, 400);
  EXPECT_GE(took, milliseconds(900));
}

TEST_F(HttpServerTest, MalformedRequestsGetBadRequest) {
  start_server();
  for (std::string_view raw : {
           "GET /hello?k=1234\r\n\r\n",
           "GET /hello?k=1234 HTTP/2.0\r\n\r\n",
           "GET  /hello?k=1234 HTTP/1.1\r\n\r\n",
           "GET /hello?k=1234 HTTP/1.1\r\nNo colon here\r\n\r\n",
           "GET /hello?k=1234 HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
           "GET /hello?k=1234 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
           "POST /notes?k=1234 HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       }) {
    Answer answer = parse_answer(round_trip(port_, raw));
    EXPECT_EQ(answer.status, 400) << raw;
    EXPECT_EQ(answer.body, R"({"error":"bad request","ok":false})") << raw;
  }
  std::string huge_head =
      "GET /hello?k=1234 HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n";
  EXPECT_EQ(parse_answer(round_trip(port_, huge_head)).status, 400);
  EXPECT_FALSE(lock_state()->settings.linked);
}

TEST_F(HttpServerTest, ClientsThatResetDoNotEndTheProgram) {
  start_server();
  for (int i = 0; i < 10; ++i) {  // fewer than the places of one address
    UniqueFd fd = connect_to(port_);
    send_bytes(fd.get(), request("GET", "/outbox?k=1234"));
    linger reset{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  EXPECT_EQ(ask("GET", "/hello?k=1234").status, 200);
}

TEST_F(HttpServerTest, AThreadThatCannotStartDropsOnlyItsConnection) {
  PhoneServerOptions options;
  options.max_per_address = 1;  // a place not given back would keep every later client out
  auto calls = std::make_shared<std::atomic<int>>(0);
  options.start_thread = [calls](std::function<void()> body) {
    int call = calls->fetch_add(1);
    if (call == 0) return false;            // no thread
    if (call == 1) throw std::bad_alloc();  // no memory for one
    std::thread(std::move(body)).detach();
    return true;
  };
  start_server(options);
  EXPECT_EQ(round_trip(port_, request("GET", "/hello?k=1234")), "");
  EXPECT_EQ(round_trip(port_, request("GET", "/hello?k=1234")), "");
  EXPECT_EQ(ask("GET", "/hello?k=1234").status, 200);
}

TEST_F(HttpServerTest, EverySocketIsCloseOnExecAndSigpipeIsIgnored) {
  start_server();
  UniqueFd waiting = connect_to(port_);
  send_bytes(waiting.get(), "GET /hello?k=1234 HTTP/1.1\r\n");
  // Connections are accepted in order: once this one is answered, the waiting one is open on the
  // server's side too.
  EXPECT_EQ(ask("GET", "/hello?k=1234").status, 200);

  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !(target.starts_with("socket:") || target.starts_with("anon_inode:"))) continue;
    int fd = std::stoi(entry.path().filename().string());
    if (::fcntl(fd, F_GETFD) < 0) continue;  // the listing's own descriptor, closed by now
    ++sockets;
    EXPECT_TRUE(close_on_exec(fd)) << target;
  }
  EXPECT_GE(sockets, 3u) << "the listener, the accepted connection and the client";

  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(HttpServerTest, WhileWrongPinsHoldAnAddressBackItIsToldToWaitThenTheRightPinWorks) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  PhoneServerOptions options;
  options.clock = [now] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
  };
  start_server(options);
  const std::string wrong_pin =
      R"({"error":"Wrong PIN - check the PIN in Brindlewick on the PC","ok":false})";
  const std::string held_back =
      R"({"error":"Too many wrong PINs - wait a minute, then try again","ok":false})";
  for (std::string_view pin : {"0000", "0001", "0002", "0003"}) {
    Answer answer = ask("GET", "/hello?k=" + std::string(pin));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, wrong_pin);
  }
  // The fifth starts the brake; while it holds, the right PIN is told to wait, not that it is
  // wrong, and nothing is stored.
  for (std::string_view target :
       {"/hello?k=0004", "/hello?k=1234", "/notes?k=1234", "/hello?k=0005"}) {
    Answer answer = ask("POST", target, R"({"notes":[{"title":"kept out"}]})");
    EXPECT_EQ(answer.status, 401) << target;
    EXPECT_EQ(answer.body, held_back) << target;
  }
  EXPECT_FALSE(lock_state()->settings.linked);
  EXPECT_TRUE(lock_state()->inbox.empty());
  ASSERT_EQ(diag_lines().size(), 1u);
  EXPECT_TRUE(diag_lines()[0].starts_with("!!! ")) << diag_lines()[0];

  *now += 59;
  EXPECT_EQ(ask("GET", "/hello?k=1234").body, held_back);
  *now += 1;
  EXPECT_EQ(ask("GET", "/hello?k=1234").status, 200);
  EXPECT_TRUE(lock_state()->settings.linked);
  Answer wrong = ask("GET", "/hello?k=0006");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, wrong_pin);
}

TEST_F(HttpServerTest, ListenerFailureEndsTheLoopClearsThePortAndSaysSo) {
  lock_state()->port = 47840;
  // A socket that was never made to listen: accepting on it fails for good.
  PhoneServer broken{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 47840};
  std::vector<std::string> lines;
  PhoneServerOptions options;
  options.diag = [&](std::string_view line) { lines.emplace_back(line); };
  http_accept_loop(std::move(broken), options);
  EXPECT_EQ(lock_state()->port, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("!!! phone link: the HTTP server stopped")) << lines[0];
}

TEST_F(HttpServerTest, BindingGivesAPortBackAfterARestartAndClosesOnExec) {
  start_server();
  EXPECT_EQ(ask("GET", "/hello?k=1234").status, 200);  // leaves a closed connection behind
  stop_server();

  auto again = bind_phone_server_at("127.0.0.1", port_);
  ASSERT_TRUE(again.has_value()) << "the port of the last run comes back";
  EXPECT_EQ(again->port, port_);
  EXPECT_TRUE(close_on_exec(again->listener.get()));
  EXPECT_FALSE(bind_phone_server_at("127.0.0.1", port_).has_value()) << "the port is taken";
  EXPECT_FALSE(bind_phone_server_at("not an address", 0).has_value());
}

}  // namespace
}  // namespace bw::testing
