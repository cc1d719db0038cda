// Reading whole files of a model directory.
//
// Thread safety: plain functions; any number of threads may read at once.
#pragma once

#include <string>

#include "core/error.h"

namespace selvarin {

// Reads the whole file at `path` into `out`. On failure returns false with `err` set to the OS
// error code, or to 0 when the path holds a NUL byte: the C library would silently open the
// shorter path before it, which is another file than the one named.
bool read_whole_file(const std::string& path, std::string& out, int& err);

// The file as text: Io with the OS description ("… (os error N)"), "the path contains a NUL byte",
// or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

}  // namespace selvarin
