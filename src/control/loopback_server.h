// An HTTP server for loopback clients that slow or idle connections cannot
// freeze: every connection has a task of its own, a request (headers and
// body) must arrive whole within a time limit, the oldest incomplete
// connection makes room when too many are open, and each request's context
// ends when its caller hangs up. Routing and parsing are httplib's; only the
// connections are ours. Include only where the server is set up.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/context.h"
#include "common/result.h"
#include "common/task_group.h"
#include "control/loopback_options.h"

namespace velmora::control {

class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(LoopbackServerOptions options = {});
  ~LoopbackServer() override;

  // Listens on 127.0.0.1 at a port the OS picks and returns it; serving
  // starts with Run.
  Result<int> Bind();
  // Starts accepting on a task of its own.
  void Run();
  // Stops accepting, closes idle and incomplete connections, gives running
  // requests `grace` to finish, then ends their contexts and waits for them.
  // Idempotent. Must not be called from one of the server's own requests.
  void Shutdown(std::chrono::milliseconds grace);

  // The context of the request being handled on this thread: ends when the
  // caller disconnects or the server shuts down. Background outside a request.
  static Context RequestContext();
  // Marks the request on this thread as received in full: from here on it
  // is never closed to make room, and a hang-up ends its context.
  static void RequestReceived();

 private:
  struct Connection;
  class Stream;
  class HangupWatch;

  void AcceptLoop();
  void ServeConnection(std::shared_ptr<Connection> conn);
  void MakeRoom();  // under mu_
  bool SetState(Connection& conn, int state);

  const LoopbackServerOptions options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accept loop
  Context root_;
  Context::CancelFunc cancel_root_;
  std::unique_ptr<HangupWatch> hangups_;

  std::mutex mu_;
  std::condition_variable drained_;
  bool stopping_ = false;
  bool shut_down_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<Connection>> conns_;
  std::thread acceptor_;
  // Last: its tasks end before the members they use.
  TaskGroup tasks_;
};

}  // namespace velmora::control
