/*
 * Serves HTTP on the loopback address. An accept thread hands each socket to its own task, which
 * runs httplib's process_request in a loop. Connections live in conns_ under mu_ and move between
 * awaiting, busy and closing. Stream gives every request one read deadline and every write its own
 * limit. RequestReceived marks a request busy and hands its socket to HangupWatch, whose single
 * thread cancels the request's context on a hang-up. Bind must succeed before Run, since it
 * creates the eventfd that Shutdown uses to stop the accept loop.
 */
#include "control/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::control {

namespace {

using Clock = std::chrono::steady_clock;

// kAwaiting: the request is not yet whole and may be closed by MakeRoom or Shutdown; kBusy: the
// handler is running; kClosing: the socket is shut down, and the task leaves at its next SetState.
enum ConnState { kAwaiting, kBusy, kClosing };

void Wake(int event_fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
}

// Resets the counter so the next poll blocks again; the descriptor is non-blocking, so an empty
// counter returns at once.
void Drain(int event_fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(event_fd, &count, sizeof count);
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so EINTR retries never stretch the deadline; a timeout of poll
    // comes back here and returns false.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // Capped at 2^30 ms so the timeout fits poll's int argument.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Leaves ip and port untouched when the lookup fails or the socket is not IPv4.
void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0 || a.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(a.sin_port);
}

}  // namespace

// Shared by conns_ and the serving task; state and since are read and written under mu_.
struct LoopbackServer::Connection {
  int fd = -1;
  Clock::time_point since;  // start of the request being awaited
  int state = kAwaiting;
};

namespace {
// The request served on this thread, for RequestContext and RequestReceived.
struct CurrentRequest {
  LoopbackServer* server = nullptr;
  void* conn = nullptr;
  Context ctx;
  Context::CancelFunc cancel;
};
// Set by ServeConnection around process_request, so the static RequestContext and RequestReceived,
// called from handlers on that thread, find their request; null elsewhere.
thread_local CurrentRequest* tls_request = nullptr;
}  // namespace

// A socket stream whose reads share one deadline (the whole request) and
// whose writes each get the write limit.
class LoopbackServer::Stream : public httplib::Stream {
 public:
  Stream(int fd, std::chrono::milliseconds write_limit) : fd_(fd), write_limit_(write_limit) {}
  void SetReadDeadline(Clock::time_point d) { read_deadline_ = d; }

  // Every wait uses the one deadline set per request. With request_limit 10000 ms, a client
  // sending one byte per second fails after 10 s however many bytes arrived.
  bool is_readable() const override { return WaitReady(fd_, POLLIN, read_deadline_); }
  // Each write waits a fresh write_limit rather than a shared deadline.
  bool is_writable() const override { return WaitReady(fd_, POLLOUT, Clock::now() + write_limit_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const std::chrono::milliseconds write_limit_;
  // Starts at construction time, so a read before SetReadDeadline fails at once.
  Clock::time_point read_deadline_ = Clock::now();
};

// Watches the connections whose requests are running and ends a request's
// context when its caller hangs up. One task for all of them.
class LoopbackServer::HangupWatch {
 public:
  HangupWatch() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // thread_ is declared last, so mu_, stop_ and watched_ exist before Loop starts.
    thread_ = std::thread([this] { Loop(); });
  }
  ~HangupWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake(wake_fd_);
    thread_.join();
    ::close(wake_fd_);
  }
  // Replaces any earlier entry for the fd; the wake makes Loop rebuild its poll set to include it.
  void Add(int fd, Context::CancelFunc cancel) {
    {
      std::lock_guard lock(mu_);
      watched_[fd] = std::move(cancel);
    }
    Wake(wake_fd_);
  }
  // A stale wake-up after removal is harmless: it only ends a request that
  // has already ended.
  void Remove(int fd) {
    std::lock_guard lock(mu_);
    watched_.erase(fd);
  }

 private:
  void Loop() {
    std::vector<pollfd> fds;
    for (;;) {
      // Slot 0 is the eventfd; the set is rebuilt each pass, so additions only count after a wake.
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [fd, cancel] : watched_) fds.push_back(pollfd{fd, POLLRDHUP, 0});
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      // On any poll error the set is rebuilt and polled again.
      if (n < 0) continue;
      if (fds[0].revents) Drain(wake_fd_);
      std::vector<Context::CancelFunc> hung_up;
      {
        std::lock_guard lock(mu_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          auto it = watched_.find(fds[i].fd);
          // The request ended and was removed while poll was waiting.
          if (it == watched_.end()) continue;
          hung_up.push_back(std::move(it->second));
          watched_.erase(it);
        }
      }
      // Run outside mu_, so Add and Remove are not held up by a cancel.
      for (auto& cancel : hung_up) cancel();
    }
  }

  const int wake_fd_;
  std::mutex mu_;
  bool stop_ = false;
  std::map<int, Context::CancelFunc> watched_;
  std::thread thread_;
};

LoopbackServer::LoopbackServer(LoopbackServerOptions options)
    : options_(options), hangups_(std::make_unique<HangupWatch>()) {
  // root_ is the parent of every request context; cancel_root_ ends them all at shutdown.
  std::tie(root_, cancel_root_) = Context::Background().WithCancel();
}

// Zero grace: running requests are cancelled at once, then their tasks are waited for.
LoopbackServer::~LoopbackServer() { Shutdown(std::chrono::milliseconds(0)); }

Result<int> LoopbackServer::Bind() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the chosen port back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close can overwrite errno.
    int e = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return Error::New(std::string("127.0.0.1 üzerinde dinlenemedi: ") + std::strerror(e));
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return static_cast<int>(ntohs(addr.sin_port));
}

void LoopbackServer::Run() {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void LoopbackServer::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) continue;
    // Checked before accept, so a wake-up wins over pending connections.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: let running connections end before trying again.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // small replies, no delay
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    conn->since = Clock::now();
    {
      std::lock_guard lock(mu_);
      // Shutdown may have begun after poll returned; the socket is closed instead of served.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Runs before the insert and counts only existing connections. With max_connections 256 and
      // 256 open, the oldest awaiting one is shut down, leaving 256 after the new one.
      MakeRoom();
      conns_[next_id_++] = conn;
    }
    // The task holds its own shared_ptr, so the Connection outlives its removal from conns_.
    tasks_.Start([this, conn] { ServeConnection(conn); });
  }
}

// Busy connections are never picked; if none is awaiting, the new connection is admitted anyway.
void LoopbackServer::MakeRoom() {
  size_t open = 0;
  Connection* oldest = nullptr;
  for (auto& [id, c] : conns_) {
    if (c->state == kClosing) continue;
    ++open;
    if (c->state == kAwaiting && (!oldest || c->since < oldest->since)) oldest = c.get();
  }
  if (open < options_.max_connections || !oldest) return;
  oldest->state = kClosing;
  ::shutdown(oldest->fd, SHUT_RDWR);
}

bool LoopbackServer::SetState(Connection& conn, int state) {
  std::lock_guard lock(mu_);
  // Under mu_, so it cannot race MakeRoom or Shutdown choosing this connection.
  if (conn.state == kClosing || (stopping_ && state == kAwaiting)) return false;
  conn.state = state;
  // Reset per request, so "oldest" means the request that has waited longest.
  if (state == kAwaiting) conn.since = Clock::now();
  return true;
}

void LoopbackServer::ServeConnection(std::shared_ptr<Connection> conn) {
  Stream stream(conn->fd, options_.write_limit);
  for (int served = 0; served < options_.max_requests_per_connection; ++served) {
    if (!SetState(*conn, kAwaiting)) break;
    // Covers the wait for the first header byte through the end of the body.
    stream.SetReadDeadline(Clock::now() + options_.request_limit);
    CurrentRequest current{this, conn.get(), {}, {}};
    std::tie(current.ctx, current.cancel) = root_.WithCancel();
    tls_request = &current;
    // Tells httplib this is the final request on the connection.
    bool last = served + 1 == options_.max_requests_per_connection;
    bool closed = false;
    bool ok = process_request(stream, last, closed, nullptr);
    tls_request = nullptr;
    // Removed before the socket is closed, so the watch never polls a descriptor number that has
    // been reused.
    hangups_->Remove(conn->fd);
    current.cancel();
    if (!ok || closed) break;
  }
  {
    std::lock_guard lock(mu_);
    // Found by pointer because the task does not keep its id.
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second == conn) {
        conns_.erase(it);
        break;
      }
    }
  }
  // Wakes Shutdown's wait so it checks conns_.empty() again.
  drained_.notify_all();
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
}

Context LoopbackServer::RequestContext() {
  return tls_request ? tls_request->ctx : Context::Background();
}

void LoopbackServer::RequestReceived() {
  CurrentRequest* r = tls_request;
  if (!r) return;
  auto* conn = static_cast<Connection*>(r->conn);
  // Fails when MakeRoom or Shutdown marked the connection closing after its body was read.
  if (!r->server->SetState(*conn, kBusy)) {
    r->cancel();  // closed to make room or by shutdown meanwhile
    return;
  }
  r->server->hangups_->Add(conn->fd, r->cancel);
}

void LoopbackServer::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    stopping_ = true;
    for (auto& [id, c] : conns_) {
      // Busy connections are left to finish within the grace period.
      if (c->state == kAwaiting) {
        c->state = kClosing;
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }
  if (acceptor_.joinable()) {
    Wake(wake_fd_);
    acceptor_.join();
  }
  {
    std::unique_lock lock(mu_);
    // The predicate is checked first; with zero grace this checks once and returns.
    drained_.wait_for(lock, grace, [&] { return conns_.empty(); });
  }
  // Requests still running past the grace period are told to end; their
  // tasks are waited for so nothing outlives the server.
  cancel_root_();
  tasks_.Wait();
  // Reset only after every task has ended, so no Remove reaches a destroyed watch.
  hangups_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

}  // namespace velmora::control
