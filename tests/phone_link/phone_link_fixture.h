// A phone link server on 127.0.0.1 (a free port) over a fresh state in a private folder, and a
// raw socket client, so that replies can be checked byte for byte.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "phone_link/http_server.h"

namespace bw::testing {

// A connected TCP socket to 127.0.0.1:port from the given loopback address (127.0.0.x, so that
// tests can be several clients), with a receive time-out so a test never hangs.
inline UniqueFd connect_to(std::uint16_t port, const char* source = "127.0.0.1") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval tv{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes the connection.
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends the raw request and returns the raw answer.
inline std::string round_trip(std::uint16_t port, std::string_view request,
                              const char* source = "127.0.0.1") {
  UniqueFd fd = connect_to(port, source);
  send_bytes(fd.get(), request);
  return read_to_end(fd.get());
}

// The answer with its Date value blanked, for byte comparisons.
inline std::string without_date(const std::string& raw) {
  return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
}

struct Answer {
  int status = 0;
  std::string body;
};

inline Answer parse_answer(const std::string& raw) {
  Answer answer;
  // Skip an interim "100 Continue".
  std::string_view rest = raw;
  if (rest.starts_with("HTTP/1.1 100 ")) rest.remove_prefix(rest.find("\r\n\r\n") + 4);
  if (rest.size() < 12) return answer;
  answer.status = std::stoi(std::string(rest.substr(9, 3)));
  std::size_t end = rest.find("\r\n\r\n");
  if (end != std::string_view::npos) answer.body = std::string(rest.substr(end + 4));
  return answer;
}

inline std::string request(std::string_view method, std::string_view target,
                           std::string_view body = "") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: pc\r\n";
  if (!body.empty() || method == "POST") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// The head of an upload whose body never comes.
inline std::string notes_request_head() {
  return "POST /notes?k=1234 HTTP/1.1\r\nHost: pc\r\nContent-Length: 100\r\n\r\n";
}

class PhoneLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)set_app_state(AppState{});
    std::string pattern = (std::filesystem::temp_directory_path() / "bw-phone-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    data_dir_ = dir_ / "data";
    std::filesystem::create_directories(data_dir_);
    std::filesystem::create_directories(dir_ / "home");
    setenv("COMPUTERNAME", "TESTPC", 1);
    setenv("USERPROFILE", (dir_ / "home").c_str(), 1);
    auto state = lock_state();
    *state = AppState{};
    state->data_dir = data_dir_;
    state->settings.pin = "1234";
    state->settings.relay_box = "b0";
    state->settings.relay_key = "k0";
    state->settings.relay_out = "o0";
  }

  void TearDown() override {
    stop_server();
    unsetenv("COMPUTERNAME");
    unsetenv("USERPROFILE");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts the server; the test's diagnostic lines are collected in diag_lines().
  void start_server(PhoneServerOptions options = {}) {
    auto server = bind_phone_server_at("127.0.0.1", 0);
    ASSERT_TRUE(server.has_value());
    port_ = server->port;
    if (!options.diag) {
      options.diag = [this](std::string_view line) {
        std::lock_guard lock(diag_mutex_);
        diag_lines_.emplace_back(line);
      };
    }
    thread_ = std::jthread([server = std::move(*server), options](std::stop_token stop) mutable {
      http_accept_loop(std::move(server), options, stop);
    });
  }

  void stop_server() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  std::vector<std::string> diag_lines() {
    std::lock_guard lock(diag_mutex_);
    return diag_lines_;
  }

  Answer ask(std::string_view method, std::string_view target, std::string_view body = "") {
    return parse_answer(round_trip(port_, request(method, target, body)));
  }

  std::string file_text(const std::string& name) const {
    std::ifstream in(data_dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool saved() const { return std::filesystem::exists(data_dir_ / "settings.json"); }
  std::filesystem::path for_claude() const {
    return dir_ / "home" / "Documents" / "Brindlewick Box" / "For Claude";
  }

  std::filesystem::path dir_;
  std::filesystem::path data_dir_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
  std::mutex diag_mutex_;
  std::vector<std::string> diag_lines_;
};

}  // namespace bw::testing
