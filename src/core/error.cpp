/*
 * Builds CoreError's texts: the OS description of an io error, a copy that names a file, and the
 * display string chosen by kind.
 */
#include "core/error.h"

#include <cstring>

#include "core/quote.h"

namespace selvarin {

CoreError CoreError::io_os(int os_code) {
  // strerror_r (GNU form) may return a static string instead of filling the buffer.
  char buf[256];
  const char* msg = strerror_r(os_code, buf, sizeof buf);
  // For example, io_os(2) gives the text "No such file or directory (os error 2)" and keeps 2 as
  // its os code.
  return {Kind::Io, std::string(msg) + " (os error " + std::to_string(os_code) + ")", os_code};
}

CoreError CoreError::about_file(std::string_view path) const {
  std::string text = text_;
  text += ": ";
  text += shortened(path);
  return {kind_, std::move(text), os_code_};
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::InvalidInput: return "invalid input: " + text_;
    case Kind::ModelNotLoaded: return "model not loaded: call load_keth first";
    case Kind::Model: return "model error: " + text_;
    case Kind::Io: return "io error: " + text_;
    case Kind::Json: return "json error: " + text_;
  }
  // Reached only for a Kind value outside the five enumerators, such as one cast from an integer.
  return text_;
}

}  // namespace selvarin
