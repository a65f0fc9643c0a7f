// Room on a full server: which connection is closed for a newcomer, and the phone's /hello under
// floods of connections from other addresses that do not know the PIN or send at a crawl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "phone_link/http_server.h"
#include "phone_link/phone_link_fixture.h"

namespace bw::testing {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A newcomer's place is taken from another connection at once; this is only how long a test
// waits before it calls a connection left open.
constexpr milliseconds kSoon(20000);

// Whether the server closes the connection within `wait` (end of input, or a reset).
bool closed_within(int fd, milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool still_open(int fd) {
  return !closed_within(fd, milliseconds(0));
}

// Whether the server still reads what is sent after its answer; once it has closed the
// connection, the input is refused (a reset) instead.
bool takes_input(int fd) {
  for (int i = 0; i < 3; ++i) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// A connection whose head has not ended.
UniqueFd waiting_from(std::uint16_t port, const char* source) {
  UniqueFd fd = connect_to(port, source);
  send_bytes(fd.get(), "GET /hello?k=1234 HTTP/1.1\r\n");
  return fd;
}

// An upload whose head the server has read (it asked for the body) and whose body waits.
UniqueFd served_from(std::uint16_t port, const char* source) {
  UniqueFd fd = connect_to(port, source);
  send_bytes(fd.get(),
             "POST /notes?k=1234 HTTP/1.1\r\nHost: pc\r\nExpect: 100-continue\r\n"
             "Content-Length: 2\r\n\r\n");
  const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got(go.size(), '\0');
  EXPECT_EQ(::recv(fd.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(go.size()));
  EXPECT_EQ(got, go);
  return fd;
}

Answer finish_upload(int fd) {
  send_bytes(fd, "{}");
  return parse_answer(read_to_end(fd));
}

class ServerRoomTest : public PhoneLinkTest {};

TEST_F(ServerRoomTest, ANewcomerTakesThePlaceOfTheLongestWaitingButNeverOfOneBeingServed) {
  PhoneServerOptions options;
  options.max_connections = 3;
  options.max_per_address = 2;
  start_server(options);
  const milliseconds wait = kSoon;

  // An address at its own limit makes room among its own connections only.
  UniqueFd a1 = waiting_from(port_, "127.0.0.1");
  UniqueFd a2 = waiting_from(port_, "127.0.0.1");
  UniqueFd b1 = served_from(port_, "127.0.0.2");
  UniqueFd a3 = waiting_from(port_, "127.0.0.1");
  EXPECT_TRUE(closed_within(a1.get(), wait));
  EXPECT_TRUE(still_open(a2.get()));
  EXPECT_TRUE(still_open(b1.get()));

  // Full: the place comes from the address holding the most, its longest waiting connection.
  UniqueFd c1 = waiting_from(port_, "127.0.0.3");
  EXPECT_TRUE(closed_within(a2.get(), wait));
  EXPECT_TRUE(still_open(a3.get()));

  // One each: the longest waiting of all goes; the one being served stays.
  UniqueFd d1 = served_from(port_, "127.0.0.4");
  EXPECT_TRUE(closed_within(a3.get(), wait));
  EXPECT_TRUE(still_open(c1.get()));
  UniqueFd e1 = served_from(port_, "127.0.0.5");
  EXPECT_TRUE(closed_within(c1.get(), wait));

  // Every place is being served: the newcomer is closed unanswered, nobody else.
  UniqueFd f1 = waiting_from(port_, "127.0.0.6");
  EXPECT_TRUE(closed_within(f1.get(), wait));
  EXPECT_EQ(read_to_end(f1.get()), "");
  for (UniqueFd* served : {&b1, &d1, &e1}) {
    Answer answer = finish_upload(served->get());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"msg":"Nothing to send","ok":true,"queued":false})");
  }

  // A connection that has its answer and only drains gives its place too. It drains for 2 s at
  // most: when a loaded machine took longer to fill the other places, it has closed by itself
  // and tells nothing, so the round is tried again, a few times at most.
  bool drained_until_taken = false;
  for (int attempt = 0; attempt < 5 && !drained_until_taken; ++attempt) {
    UniqueFd drained = connect_to(port_, "127.0.0.7");
    send_bytes(drained.get(),
               "POST /notes HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");  // wrong PIN: 401
    std::string head(12, '\0');
    ASSERT_EQ(::recv(drained.get(), head.data(), head.size(), MSG_WAITALL), 12);
    EXPECT_EQ(head, "HTTP/1.1 401");
    UniqueFd g1 = served_from(port_, "127.0.0.8");
    UniqueFd g2 = served_from(port_, "127.0.0.9");
    drained_until_taken = takes_input(drained.get());
    if (drained_until_taken) {
      UniqueFd g3 = served_from(port_, "127.0.0.10");
      EXPECT_FALSE(takes_input(drained.get()));
      EXPECT_EQ(finish_upload(g3.get()).status, 200);
    }
    for (UniqueFd* served : {&g1, &g2}) EXPECT_EQ(finish_upload(served->get()).status, 200);
  }
  EXPECT_TRUE(drained_until_taken) << "the answered connection never stayed to drain";
}

TEST_F(ServerRoomTest, AnAddressWithOnePlaceSwapsItsWaitingConnectionForTheNext) {
  PhoneServerOptions options;
  options.max_per_address = 1;
  start_server(options);
  UniqueFd first = waiting_from(port_, "127.0.0.2");
  for (int i = 0; i < 3; ++i) {
    UniqueFd next = waiting_from(port_, "127.0.0.2");
    EXPECT_TRUE(closed_within(first.get(), kSoon));
    first = std::move(next);
  }
  send_bytes(first.get(), "\r\n");
  EXPECT_EQ(parse_answer(read_to_end(first.get())).status, 200);
}

// How the clients of one address behave.
enum class Pace {
  kIdle,              // connect and send nothing
  kHeadByteByByte,    // a head that never ends, one byte every 100 ms
  kBodyByteByByte,    // a wrong PIN and a long body, one byte every 100 ms
  kPinBodyByteByByte  // the right PIN and a long body, one byte every 100 ms
};

struct Flood {
  const char* source;
  int connections;
  Pace pace;
};

// Keeps `connections` open from each flood's address, opening a new one whenever the server
// closes one, until stopped. Records how long the right-PIN uploads were held open.
class Flooder {
 public:
  Flooder(std::uint16_t port, std::vector<Flood> floods) : port_(port) {
    for (const Flood& flood : floods) {
      for (int i = 0; i < flood.connections; ++i) clients_.push_back(Client{flood, UniqueFd(), {}});
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // Stops, closes every connection, and gives the longest time a right-PIN upload was open.
  milliseconds stop() {
    thread_.request_stop();
    thread_.join();
    clients_.clear();
    return longest_upload_;
  }
  int opened() const { return opened_; }
  // Right-PIN uploads the server answered or closed while the flood ran.
  int uploads_ended() const { return uploads_ended_; }

 private:
  struct Client {
    Flood flood;
    UniqueFd fd;
    SteadyClock::time_point opened;
    bool answered = false;
  };

  static std::string first_bytes(Pace pace) {
    switch (pace) {
      case Pace::kIdle:
        return "";
      case Pace::kHeadByteByByte:
        return "GET /hello?k=1234 HTTP/1.1\r\nX-Long: ";
      case Pace::kBodyByteByByte:
        return "POST /notes?k=0000 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
      case Pace::kPinBodyByteByByte:
        return "POST /notes?k=1234 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    }
    return "";
  }

  void open(Client& client) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, client.flood.source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return;
    }
    ++opened_;
    send_bytes(fd.get(), first_bytes(client.flood.pace));
    client.fd = std::move(fd);
    client.opened = SteadyClock::now();
    client.answered = false;
  }

  // The server answered or closed: for a right-PIN upload, that ends the time it was held.
  void heard_back(Client& client) {
    if (client.flood.pace != Pace::kPinBodyByteByByte || client.answered) return;
    client.answered = true;
    auto held = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - client.opened);
    longest_upload_ = std::max(longest_upload_, held);
  }

  void closed(Client& client) {
    if (client.flood.pace == Pace::kPinBodyByteByByte && !client.answered) ++uploads_ended_;
    heard_back(client);
    client.fd.reset();
  }

  void run(std::stop_token stop) {
    auto next_byte = SteadyClock::now();
    // Ended by the stop; the bound only keeps a test that never stops it from running for ever.
    for (int round = 0; round < 100000 && !stop.stop_requested(); ++round) {
      std::vector<pollfd> fds;
      for (Client& client : clients_) {
        if (!client.fd.valid()) open(client);
        fds.push_back({client.fd.valid() ? client.fd.get() : -1, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      const bool byte_due = SteadyClock::now() >= next_byte;
      if (byte_due) next_byte += milliseconds(100);
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& client = clients_[i];
        if (!client.fd.valid()) continue;
        if (fds[i].revents != 0) {
          char scratch[4096];
          if (::recv(client.fd.get(), scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
            closed(client);
            continue;
          }
          if (client.flood.pace == Pace::kPinBodyByteByByte && !client.answered) ++uploads_ended_;
          heard_back(client);
        }
        if (byte_due && client.flood.pace != Pace::kIdle &&
            ::send(client.fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          closed(client);
        }
      }
    }
    for (Client& client : clients_) {
      if (client.fd.valid()) heard_back(client);
    }
  }

  std::uint16_t port_;
  std::vector<Client> clients_;
  milliseconds longest_upload_{0};
  std::atomic<int> opened_ = 0;
  std::atomic<int> uploads_ended_ = 0;
  std::jthread thread_;
};

// Waits, with a generous limit, until `done` holds.
template <class Done>
bool waited_for(Done done) {
  const auto give_up = SteadyClock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (SteadyClock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST_F(ServerRoomTest, ThePhoneGetsItsHelloWhileOthersCrowdTheServer) {
  struct Case {
    const char* what;
    std::vector<Flood> floods;
    milliseconds request_timeout;
  };
  const milliseconds long_enough(600000);  // nothing here ends by a time-out
  const Case cases[] = {
      {"idle connections from four addresses",
       {{"127.0.0.2", 16, Pace::kIdle},
        {"127.0.0.3", 16, Pace::kIdle},
        {"127.0.0.4", 16, Pace::kIdle},
        {"127.0.0.5", 16, Pace::kIdle}},
       long_enough},
      {"heads sent a byte at a time",
       {{"127.0.0.2", 16, Pace::kHeadByteByByte},
        {"127.0.0.3", 16, Pace::kHeadByteByByte},
        {"127.0.0.4", 16, Pace::kHeadByteByByte},
        {"127.0.0.5", 16, Pace::kHeadByteByByte}},
       long_enough},
      {"bodies sent a byte at a time after a wrong PIN",
       {{"127.0.0.2", 16, Pace::kBodyByteByByte},
        {"127.0.0.3", 16, Pace::kBodyByteByByte},
        {"127.0.0.4", 16, Pace::kBodyByteByByte},
        {"127.0.0.5", 16, Pace::kBodyByteByByte}},
       long_enough},
      // Uploads being served keep their places, but only until the request's deadline.
      {"bodies sent a byte at a time with the PIN, among idle connections",
       {{"127.0.0.2", 16, Pace::kPinBodyByteByByte},
        {"127.0.0.3", 16, Pace::kIdle},
        {"127.0.0.4", 16, Pace::kIdle},
        {"127.0.0.5", 16, Pace::kIdle}},
       milliseconds(1500)},
  };
  // Each hello is answered at once; this only catches one that waits for a place to come free.
  const milliseconds phone_limit(10000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneServerOptions options;
    options.head_timeout = long_enough;
    options.io_timeout = long_enough;
    options.request_timeout = c.request_timeout;
    // Every connection given a place gets a thread: counting them tells when the flood has
    // taken every place.
    auto placed = std::make_shared<std::atomic<int>>(0);
    options.start_thread = [placed](std::function<void()> body) {
      std::thread(std::move(body)).detach();
      ++*placed;
      return true;
    };
    start_server(options);
    Flooder flooder(port_, c.floods);
    ASSERT_TRUE(waited_for([&] { return *placed >= 64; })) << "the flood filled the server";

    for (int attempt = 0; attempt < 10; ++attempt) {
      const auto asked = SteadyClock::now();
      Answer hello = parse_answer(round_trip(port_, request("GET", "/hello?k=1234"), "127.0.0.20"));
      const auto took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - asked);
      EXPECT_EQ(hello.status, 200) << "attempt " << attempt;
      EXPECT_LT(took, phone_limit) << "attempt " << attempt;
      std::this_thread::sleep_for(milliseconds(150));
    }
    if (c.request_timeout < long_enough) {
      // Every upload in the flood has met its deadline at least once.
      EXPECT_TRUE(waited_for([&] { return flooder.uploads_ended() >= 16; }));
    }
    const int opened = flooder.opened();
    const milliseconds longest_upload = flooder.stop();
    EXPECT_GE(opened, 64);
    if (c.request_timeout < long_enough) {
      // Held until the deadline, not by some other, later rule (the others never end).
      EXPECT_LT(longest_upload, c.request_timeout + milliseconds(5000));
      EXPECT_GE(longest_upload, c.request_timeout - milliseconds(100));
    }
    stop_server();
  }
}

}  // namespace
}  // namespace bw::testing
