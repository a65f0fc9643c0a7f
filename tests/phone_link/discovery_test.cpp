/*
 * Tests the discovery responder over loopback. SetUp binds a socket on a port the system picks,
 * reads that port back, and runs answer_discovery_probes in a jthread that advertises port 51234.
 * Each test then sends datagrams from its own UDP clients. The tests expect only the exact probe
 * text to get an answer, sent back to its sender, carrying the advertised port and the
 * COMPUTERNAME value.
 */
#include "phone_link/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

namespace bw {
namespace {

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name contains the "|" used as the separator, plus non-ASCII bytes, and the answer must
    // carry it unchanged.
    setenv("COMPUTERNAME", "Desk|Top \xc3\xa9", 1);
    // Port 0 lets the system pick a free port, which getsockname then reports.
    auto socket = bind_discovery_socket("127.0.0.1", 0);
    ASSERT_TRUE(socket.has_value());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The bound socket must be close-on-exec.
    EXPECT_TRUE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC);
    // The socket moves into the thread; the jthread member requests stop and joins when the
    // fixture is destroyed.
    responder_ = std::jthread([s = std::move(*socket)](std::stop_token stop) mutable {
      answer_discovery_probes(std::move(s), 51234, stop);
    });
  }
  void TearDown() override { unsetenv("COMPUTERNAME"); }

  UniqueFd client() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A ten-second receive timeout keeps a missing answer from hanging the test: recv then fails
    // and receive gives "<nothing>".
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void send_to_responder(const UniqueFd& fd, std::string_view bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  static std::string receive(const UniqueFd& fd, int flags = 0) {
    char buffer[256];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, flags);
    // A failed or timed-out recv, or an empty queue under MSG_DONTWAIT, becomes "<nothing>".
    return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(n));
  }

  std::uint16_t port_ = 0;
  std::jthread responder_;
};

TEST_F(DiscoveryTest, ProbeIsAnsweredToItsSenderWithPortAndName) {
  UniqueFd phone = client();
  send_to_responder(phone, "BRINDLEWICK?");
  EXPECT_EQ(receive(phone), "BRINDLEWICK|51234|Desk|Top \xc3\xa9");
}

TEST_F(DiscoveryTest, AnythingButTheExactProbeIsIgnored) {
  // Each datagram differs from the probe only by case, a trailing newline, a missing "?", being
  // empty, a trailing NUL or a leading byte.
  for (std::string_view datagram : {
           std::string_view("brindlewick?"),
           std::string_view("BRINDLEWICK?\n"),
           std::string_view("BRINDLEWICK"),
           std::string_view(""),
           std::string_view("BRINDLEWICK?\0", 13),
           std::string_view("XBRINDLEWICK?"),
       }) {
    UniqueFd stranger = client();
    UniqueFd phone = client();
    send_to_responder(stranger, datagram);
    send_to_responder(phone, "BRINDLEWICK?");
    // Probes are answered in order: once the phone has its answer, the stranger's datagram has
    // been looked at.
    EXPECT_EQ(receive(phone), "BRINDLEWICK|51234|Desk|Top \xc3\xa9");
    EXPECT_EQ(receive(stranger, MSG_DONTWAIT), "<nothing>") << datagram;
  }
}

TEST_F(DiscoveryTest, LongDatagramIsSkippedAndTheNextProbeAnswered) {
  UniqueFd phone = client();
  // This 212-byte datagram starts with the probe but gets no answer; the probe that follows gets
  // exactly one.
  send_to_responder(phone, "BRINDLEWICK?" + std::string(200, '?'));
  send_to_responder(phone, "BRINDLEWICK?");
  EXPECT_EQ(receive(phone), "BRINDLEWICK|51234|Desk|Top \xc3\xa9");
  EXPECT_EQ(receive(phone, MSG_DONTWAIT), "<nothing>");
}

TEST_F(DiscoveryTest, TakenPortCannotBeBound) {
  // Binding the port the responder already holds fails, while discovery_answer builds the reply
  // text for any port and name.
  EXPECT_FALSE(bind_discovery_socket("127.0.0.1", port_).has_value());
  EXPECT_EQ(discovery_answer(47840, "PC"), "BRINDLEWICK|47840|PC");
}

}  // namespace
}  // namespace bw
