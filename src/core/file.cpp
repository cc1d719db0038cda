#include "core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/utf8.h"

namespace selvarin {

bool read_whole_file(const std::string& path, std::string& out, int& err) {
  if (path.find('\0') != std::string::npos) {
    err = 0;
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

Result<std::string> read_text_file(const std::string& path) {
  std::string text;
  int err = 0;
  if (!read_whole_file(path, text, err)) {
    if (err == 0) return unexpected(CoreError::io("the path contains a NUL byte"));
    return unexpected(CoreError::io_os(err));
  }
  if (!is_valid_utf8(text)) return unexpected(CoreError::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace selvarin
