// Test helpers for the updater: a throw-away minisign key pair made with the minisign program,
// signing, base64, a small program file, and the stand-in update server run as a child process.
#pragma once

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/elf_program.h"
#include "platform/http_fetch.h"

extern char** environ;

namespace bw::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

inline std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not base64: " << text;
  }
  out.resize(length);
  return out;
}

// The smallest file the updater takes for a program: the ELF header of an executable for this
// processor, then `rest`.
inline std::string program_file(std::string_view rest) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = this_machine();
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof header;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + std::string(rest);
}

// Runs a program with its output to /dev/null; its exit status, or -1.
inline int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A fresh folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "bw-update-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A minisign key pair made for one test; the secret key has no password.
class ThrowawayKey {
 public:
  explicit ThrowawayKey(const fs::path& folder)
      : pub_(folder / "test.pub"), sec_(folder / "test.key") {
    EXPECT_EQ(run({"minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()}), 0)
        << "the minisign program is needed (scripts/install-deps)";
  }
  // The key as the configuration holds it: base64 of the public key file.
  std::string configured() const { return to_base64(read_file(pub_)); }

  // The padded base64 of the ".minisig" file that signs `file`.
  std::string sign(const fs::path& file, const std::string& trusted_comment = "test release",
                   bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args{"minisign", "-S",           "-s", sec_.string(),
                                  "-m",       file.string(),  "-x", sig.string(),
                                  "-t",       trusted_comment};
    if (legacy) args.push_back("-l");
    EXPECT_EQ(run(args), 0);
    return to_base64(read_file(sig));
  }

 private:
  fs::path pub_, sec_;
};

// tests/stand_ins/update_server.py serving `folder`, ended when this goes.
class StandInUpdateServer {
 public:
  explicit StandInUpdateServer(const fs::path& folder) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string script = std::string(BW_SOURCE_DIR) + "/tests/stand_ins/update_server.py";
    const std::string dir = folder.string();
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                            const_cast<char*>("--dir"), const_cast<char*>(dir.c_str()), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    FILE* out = fdopen(from_child[0], "r");
    int port = 0;
    if (out != nullptr && std::fscanf(out, "PORT %d", &port) == 1) port_ = port;
    if (out != nullptr) std::fclose(out);
  }
  ~StandInUpdateServer() {
    if (input_ >= 0) ::close(input_);  // the server ends when its input closes
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(50 * 1000);
      }
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_mode(const std::string& mode) const {
    FetchLimits limits;
    limits.allow_loopback_http = true;
    Result<HttpReply> reply = http_get(origin() + "/__mode?set=" + mode, "text/plain", limits);
    ASSERT_TRUE(reply.ok() && reply->status == 200) << mode;
  }

  // [[path, accept], ...] as JSON text.
  std::string requests() const {
    FetchLimits limits;
    limits.allow_loopback_http = true;
    Result<HttpReply> reply = http_get(origin() + "/__requests", "application/json", limits);
    return reply.ok() ? reply->body : std::string();
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on (bound, then let go).
inline int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace bw::test
