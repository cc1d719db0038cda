#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/utf8.h"

namespace selvarin {

namespace {

CoreError special_file_error(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return CoreError::io_os(EISDIR);
  return CoreError::io("not a regular file");
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_regular_file(const std::string& path, std::uint64_t limit) {
  if (path.find('\0') != std::string::npos) return unexpected(CoreError::io("the path contains a NUL byte"));
  // Looked at before opening, so that no device or FIFO is ever opened; looked at again through
  // the descriptor, in case the name was replaced in between. O_NONBLOCK keeps that open of a
  // FIFO from waiting for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(CoreError::io_os(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(special_file_error(st));
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unexpected(CoreError::io_os(errno));
  if (::fstat(fd.get(), &st) != 0) return unexpected(CoreError::io_os(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(special_file_error(st));
  const auto too_large = [&] { return CoreError::io("file larger than " + std::to_string(limit) + " bytes"); };
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) return unexpected(too_large());

  // The size is a hint only (files under /proc report 0, a file may grow while read): the bound
  // is enforced on the bytes actually read.
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(CoreError::io_os(errno));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > limit - out.size()) return unexpected(too_large());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_whole_file(const std::string& path, std::uint64_t limit) {
  Result<std::string> read = read_regular_file(path, limit);
  if (!read) return unexpected(read.error().about_file(path));
  return read;
}

Result<std::string> read_text_file(const std::string& path, std::uint64_t limit) {
  SELVARIN_TRY(std::string text, read_whole_file(path, limit));
  if (!is_valid_utf8(text)) return unexpected(CoreError::io("stream did not contain valid UTF-8").about_file(path));
  return text;
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace selvarin
