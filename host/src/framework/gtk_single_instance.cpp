// One running instance per identifier over a Unix socket.
//
// The socket lives in $XDG_RUNTIME_DIR (or a private 0700 folder under /tmp
// named by uid). A launch takes a short-lived flock on "<identifier>.lock",
// then either connects to "<identifier>.sock" (another instance runs: the
// launch is forwarded) or, when nothing answers there, removes the stale
// file, binds and listens before the lock is released. Claiming and
// listening therefore happen in one step, and simultaneous launches leave
// exactly one instance.
//
// Message: a 4-byte big-endian length, then a JSON object
// {"args": [...], "cwd": "..."}. The instance answers one byte 'A' once
// on_launch has been called. Peers of another uid are dropped.
#include "framework/gtk_single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/basics.h"

namespace mirvo::fw {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kForwardWait = std::chrono::seconds(10);
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr uint32_t kMaxMessage = 1u << 20;
constexpr char kAccepted = 'A';

void warn(const std::string& text) { log_error("single instance: " + text); }

std::string errno_text() { return std::strerror(errno); }

// A folder only this user can use: $XDG_RUNTIME_DIR, else /tmp/<id>-<uid>.
std::optional<std::string> runtime_folder(const std::string& identifier) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    return std::string(xdg);
  }
  std::string dir = "/tmp/" + identifier + "-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    warn("cannot create " + dir + ": " + errno_text());
    return std::nullopt;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    warn(dir + " is not a private folder of this user");
    return std::nullopt;
  }
  return dir;
}

using Fd = UniqueFd;

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::string encode_launch(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i] ? argv[i] : "");
  std::string cwd;
  if (std::unique_ptr<char, decltype(&std::free)> here(getcwd(nullptr, 0), &std::free); here)
    cwd = here.get();
  std::string body = dump_json(nlohmann::json{{"args", args}, {"cwd", cwd}});
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string framed(4, '\0');
  framed[0] = static_cast<char>(n >> 24);
  framed[1] = static_cast<char>(n >> 16);
  framed[2] = static_cast<char>(n >> 8);
  framed[3] = static_cast<char>(n);
  return framed + body;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends the launch on a connected socket and waits until the instance
// acknowledges it or the deadline passes. The result does not matter to
// the caller: the launch ends either way.
void forward_launch(int fd, const std::string& message, Clock::time_point deadline) {
  if (!peer_is_same_user(fd)) {
    warn("the running instance belongs to another user");
    return;
  }
  size_t sent = 0;
  while (sent < message.size()) {
    pollfd p{fd, POLLOUT, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0 || poll(&p, 1, ms) <= 0) return;
    ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0) return;
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    char answer = 0;
    ssize_t n = recv(fd, &answer, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return;  // answered or closed
  }
}

// Takes the lock within kLockWait; false when it stays held (a process
// stuck while claiming) or cannot be taken at all.
bool lock_within(int fd) {
  auto deadline = Clock::now() + kLockWait;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    usleep(5000);
  }
}

// ---- The receiving side -----------------------------------------------------

class SocketInstance;

struct Connection {
  SocketInstance* owner = nullptr;
  Fd fd;
  guint watch = 0;
  guint timeout = 0;
  std::string buffer;
};

class SocketInstance final : public SingleInstance {
 public:
  SocketInstance(Fd listener, std::string path)
      : listener_(std::move(listener)), path_(std::move(path)) {}

  ~SocketInstance() override {
    if (watch_) g_source_remove(watch_);
    for (auto* c : connections_) drop(c);
    connections_.clear();
    if (listener_.get() >= 0) unlink(path_.c_str());
  }

  void listen(std::function<void(ForwardedLaunch)> on_launch) override {
    on_launch_ = std::move(on_launch);
    if (watch_ || listener_.get() < 0) return;
    fcntl(listener_.get(), F_SETFL, fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
    watch_ = g_unix_fd_add(listener_.get(), G_IO_IN, &SocketInstance::on_accept, this);
  }

 private:
  static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SocketInstance*>(data);
    for (;;) {
      Fd client(accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client.valid()) break;
      // Another user's message is dropped unread.
      if (!peer_is_same_user(client.get())) continue;
      auto* c = new Connection{self, std::move(client), 0, 0, {}};
      c->watch = g_unix_fd_add(c->fd.get(), G_IO_IN, &SocketInstance::on_readable, c);
      // A peer that never completes its message is dropped.
      c->timeout = g_timeout_add_seconds(15, &SocketInstance::on_timeout, c);
      self->connections_.push_back(c);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_timeout(gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->timeout = 0;
    c->owner->forget(c);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c->buffer.append(chunk, static_cast<size_t>(n));
        if (c->buffer.size() > kMaxMessage + 4) break;  // oversized: drop
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!c->owner->try_deliver(c)) return G_SOURCE_CONTINUE;
      } else if (n == 0) {
        c->owner->try_deliver(c);  // the peer may close right after sending
      }
      break;  // closed, failed, or delivered
    }
    c->watch = 0;
    c->owner->forget(c);
    return G_SOURCE_REMOVE;
  }

  // True when the connection is finished with (delivered or unusable).
  bool try_deliver(Connection* c) {
    const std::string& b = c->buffer;
    if (b.size() < 4) return false;
    uint32_t n = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
                 (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3]));
    if (n > kMaxMessage) return true;
    if (b.size() < 4 + size_t(n)) return false;
    ForwardedLaunch launch;
    try {
      auto doc = nlohmann::json::parse(b.substr(4, n));
      for (const auto& a : doc.at("args")) launch.args.push_back(a.get<std::string>());
      launch.cwd = doc.at("cwd").get<std::string>();
    } catch (const std::exception&) {
      return true;  // malformed: dropped without an answer
    }
    if (on_launch_) on_launch_(std::move(launch));
    char ok = kAccepted;
    (void)!send(c->fd.get(), &ok, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }

  void forget(Connection* c) {
    std::erase(connections_, c);
    drop(c);
  }

  static void drop(Connection* c) {
    if (c->watch) g_source_remove(c->watch);
    if (c->timeout) g_source_remove(c->timeout);
    delete c;  // closes the socket
  }

  Fd listener_;
  std::string path_;
  guint watch_ = 0;
  std::function<void(ForwardedLaunch)> on_launch_;
  std::vector<Connection*> connections_;
};

// An instance that could not take the identifier (its folder or lock is
// unusable, or a claim is stuck): it runs on without receiving launches.
class DetachedInstance final : public SingleInstance {
 public:
  void listen(std::function<void(ForwardedLaunch)>) override {}
};

}  // namespace

ClaimResult claim_single_instance(const std::string& identifier, int argc, char** argv) {
  ClaimResult result;
  auto folder = runtime_folder(identifier);
  if (!folder) {
    result.instance = std::make_unique<DetachedInstance>();
    return result;
  }
  const std::string lock_path = *folder + "/" + identifier + ".lock";
  const std::string sock_path = *folder + "/" + identifier + ".sock";
  if (sock_path.size() >= sizeof(sockaddr_un::sun_path)) {
    warn("socket path too long: " + sock_path);
    result.instance = std::make_unique<DetachedInstance>();
    return result;
  }

  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0 || !lock_within(lock.get())) {
    warn(lock.get() < 0 ? "cannot open " + lock_path + ": " + errno_text()
                        : "the identifier is being claimed by a process that does not finish");
    result.instance = std::make_unique<DetachedInstance>();
    return result;
  }

  const sockaddr_un addr = socket_address(sock_path);
  Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() >= 0 &&
      connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    // Another instance listens: hand the launch over. The lock is released
    // first so that it never waits on this launch.
    auto deadline = Clock::now() + kForwardWait;
    flock(lock.get(), LOCK_UN);
    forward_launch(client.get(), encode_launch(argc, argv), deadline);
    result.forwarded = true;
    return result;
  }
  if (client.get() >= 0 && errno != ECONNREFUSED && errno != ENOENT) {
    // A socket that exists but cannot be reached (for instance a full
    // backlog while the instance is still starting): run on.
    warn("cannot reach the running instance: " + errno_text());
    result.instance = std::make_unique<DetachedInstance>();
    return result;
  }

  // Nobody answers: a socket left by a crashed instance is replaced.
  struct stat st {};
  if (lstat(sock_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid() || unlink(sock_path.c_str()) != 0) {
      warn("cannot replace " + sock_path);
      result.instance = std::make_unique<DetachedInstance>();
      return result;
    }
  }
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  mode_t old_mask = umask(077);
  bool bound = listener.get() >= 0 &&
               bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(listener.get(), 64) == 0;
  umask(old_mask);
  if (!bound) {
    warn("cannot listen on " + sock_path + ": " + errno_text());
    result.instance = std::make_unique<DetachedInstance>();
    return result;
  }
  result.instance = std::make_unique<SocketInstance>(std::move(listener), sock_path);
  return result;  // the lock is released as `lock` closes
}

}  // namespace mirvo::fw
