/*
 * Keeps one running program per user with a lock file held by flock and a Unix stream socket in
 * the same folder. The first launch takes the lock, binds the socket and, through
 * InstanceGuard::serve, reads later launches on a thread of its own; a later launch finds the lock
 * taken, encodes its Launch, sends it and waits for a one-byte acknowledgement. The message is the
 * magic text, a big-endian 32-bit argument count, then the working folder and each argument as a
 * 32-bit length followed by its bytes.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/app_info.h"
#include "core/os_error.h"
#include "platform/folders.h"

namespace bw {
namespace {

constexpr std::string_view kMagic = "BWLAUNCH1";
// Both read_message and decode_launch refuse anything larger, so one peer can make the listener
// buffer at most 1 MiB.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::uint32_t kMaxArgs = 4096;
constexpr char kAck = 'k';

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return true;
}

// Checking len against the bytes that remain keeps a length such as 0xFFFFFFFF from reading past
// the buffer.
bool get_text(std::string_view& in, std::string& text) {
  std::uint32_t len = 0;
  if (!get_u32(in, len) || len > in.size()) return false;
  text.assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The copy includes the terminating NUL, so the path must be at least one byte shorter than
  // sun_path.
  if (s.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// 2500 ms becomes 2 s and 500000 µs. With these timeouts a stalled peer makes send or recv fail
// instead of blocking forever.
void set_timeouts(int fd, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE failure here instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, at most kMaxMessage bytes.
std::optional<std::string> read_message(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream is the only success, which is why the sender shuts down its writing side
    // before waiting for the acknowledgement.
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > kMaxMessage) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// One attempt to hand `message` to the running program; true once it acknowledged.
bool try_hand_over(const sockaddr_un& addr, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeouts(fd, std::chrono::seconds(3));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0) {
    char ack = 0;
    // A refused message gets no acknowledgement, so the caller tries again until its deadline.
    ok = ::recv(fd, &ack, 1, 0) == 1 && ack == kAck;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string encode_launch(const Launch& launch) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  for (const std::string& a : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

Result<Launch> decode_launch(std::string_view in) {
  if (in.size() > kMaxMessage) return fail("launch message too long");
  if (!in.starts_with(kMagic)) return fail("not a launch message");
  in.remove_prefix(kMagic.size());
  std::uint32_t count = 0;
  Launch launch;
  if (!get_u32(in, count) || count > kMaxArgs || !get_text(in, launch.cwd)) {
    return fail("damaged launch message");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string arg;
    if (!get_text(in, arg)) return fail("damaged launch message");
    launch.args.push_back(std::move(arg));
  }
  // Bytes left after the last argument make the whole message damaged rather than being ignored.
  if (!in.empty()) return fail("damaged launch message");
  return launch;
}

Result<std::filesystem::path> instance_dir() {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / kIdentifier;
  } else {
    auto temp = temp_data_dir();
    if (!temp.ok()) return fail(temp.error());
    dir = *temp / "instance";
  }
  if (Status s = ensure_private_dir(dir); !s.ok()) return fail(s.error());
  return dir;
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, const Launch& self,
                                            std::chrono::milliseconds wait) {
  auto addr = socket_address(dir / "instance.sock");
  if (!addr.ok()) return fail(addr.error());

  int lock_fd = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail("can't open the instance lock: " + os_error_text(errno));

  // The lock lasts while this descriptor stays open, and the kernel drops it when the process
  // ends, so a crashed instance leaves no lock behind.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // First launch: the lock file names this process, for people and tools looking for it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_fd, 0) == 0) (void)!::pwrite(lock_fd, pid.data(), pid.size(), 0);
    // A socket left by a program that ended without cleaning up is stale now.
    ::unlink(addr->sun_path);
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
      int err = errno;
      ::close(lock_fd);
      return fail("can't make the instance socket: " + os_error_text(err));
    }
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(listen_fd, 16) != 0) {
      int err = errno;
      ::close(listen_fd);
      ::close(lock_fd);
      return fail("can't listen on the instance socket: " + os_error_text(err));
    }
    ::chmod(addr->sun_path, 0600);
    return InstanceClaim{std::make_unique<InstanceGuard>(lock_fd, listen_fd)};
  }
  int err = errno;
  ::close(lock_fd);
  // EWOULDBLOCK means another process holds the lock; any other error is a real failure.
  if (err != EWOULDBLOCK) return fail("can't take the instance lock: " + os_error_text(err));

  // Another launch holds the lock; it may still be on its way to listening.
  const std::string message = encode_launch(self);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // At least one attempt runs even with a zero wait, then one every 100 ms until the deadline,
  // which covers a first launch that holds the lock but is not yet listening.
  for (;;) {
    if (try_hand_over(*addr, message)) return InstanceClaim{};
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::poll(nullptr, 0, 100);
  }
  return fail("Brindlewick is already running but did not answer");
}

void InstanceGuard::serve(std::function<void(Launch)> on_launch) {
  server_ = std::thread([this, on_launch = std::move(on_launch)] {
    while (!stopping_.load()) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // After the destructor shuts the socket down, accept4 fails, and the stopping flag turns
        // that failure into the end of the thread.
        if (stopping_.load()) return;
        ::poll(nullptr, 0, 100);  // e.g. out of descriptors: try again shortly
        continue;
      }
      // Only this user's own launches may wake the window.
      ucred peer{};
      socklen_t len = sizeof peer;
      // SO_PEERCRED gives the user of the connecting process, which is compared with this
      // process's effective user.
      bool same_user =
          ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
      set_timeouts(fd, std::chrono::seconds(2));
      if (same_user) {
        if (auto bytes = read_message(fd)) {
          if (auto launch = decode_launch(*bytes); launch.ok()) {
            try {
              on_launch(std::move(*launch));
            } catch (...) {
              // A failing callback must not end the program.
            }
            // The acknowledgement is sent even when the callback threw; an unreadable, oversized,
            // damaged or other-user message gets none, so its sender keeps retrying until its
            // deadline.
            char ack = kAck;
            write_all(fd, std::string_view(&ack, 1));
          }
        }
      }
      ::close(fd);
    }
  });
}

// The flag is set first, then shutdown wakes the blocked accept4 so the join can finish. The
// descriptors are closed only after the join so the thread never uses a closed one, and closing
// the lock descriptor releases the lock.
InstanceGuard::~InstanceGuard() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  ::close(listen_fd_);
  ::close(lock_fd_);
}

}  // namespace bw
