/*
 * Reads one line from the terminal with echo turned off, for secrets. It opens /dev/tty directly,
 * so a redirected stdin plays no part. It writes the prompt, reads up to a newline or end of file,
 * and restores the saved terminal settings before returning.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace velmora::platform {

Result<std::string> ReadSecretFromTerminal(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::New(std::string("no terminal to ask on: ") + std::strerror(errno));
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return Error::New("no terminal to ask on");
  }
  struct termios quiet = saved;
  // Echo is off so typed characters stay hidden; ECHONL still echoes the newline, so output moves
  // past the prompt when Enter is pressed.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  (void)!::write(fd, prompt.data(), prompt.size());
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  std::string line;
  Error err;
  for (;;) {
    char c;
    // Reads one byte at a time so nothing after the newline is consumed. End of file ends the line
    // as Enter does, and EINTR retries.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::New(std::string("reading from the terminal: ") + std::strerror(errno));
      break;
    }
    if (n == 0 || c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  if (err.failed()) return err;
  // A trailing '\r' from input that ends in CR LF is dropped.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace velmora::platform
