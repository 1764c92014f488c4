// Test support: loopback TCP ports that misbehave in the ways real peers
// do, for tests of transport failures that never leave the machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/strings.h"

namespace velmora::testing {

// A loopback TCP port. Bound but not listening, connections to it are
// refused; listening, the kernel accepts them and nobody ever answers.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listen && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::string Endpoint() const { return StrCat("127.0.0.1:", port_); }
  std::string Url(std::string_view scheme = "http") const {
    return StrCat(scheme, "://127.0.0.1:", port_, "/");
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A plain TCP connection to a loopback port; -1 when it cannot be made.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A port the kernel just handed out and nobody holds any more.
inline int FreeLoopbackPort() { return LoopbackPort(false).port(); }

}  // namespace velmora::testing
