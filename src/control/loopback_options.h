// Limits of the loopback HTTP server's connections, apart from the server so
// that callers can set them without the HTTP library's header.
#pragma once

#include <chrono>
#include <cstddef>

namespace velmora::control {

struct LoopbackServerOptions {
  // From the first byte awaited to the last byte of the body.
  std::chrono::milliseconds request_limit{10000};
  // Per write of a reply, for a client that does not read.
  std::chrono::milliseconds write_limit{30000};
  // Open connections beyond this make the oldest incomplete one close.
  size_t max_connections = 256;
  // Requests served on one kept-alive connection before it is closed.
  int max_requests_per_connection = 100;
};

}  // namespace velmora::control
