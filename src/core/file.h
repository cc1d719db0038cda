// Reading whole files of a model directory, and naming them.
//
// Only regular files are read (symlinks are followed): a FIFO would block the caller forever and
// a device such as /dev/zero never ends. Each kind of file has a size bound, generous against
// the real files of its kind, so a wrong or hostile file fails with an io error before it can
// exhaust memory.
//
// Thread safety: plain functions; any number of threads may read at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace selvarin {

// JSON configuration files ("embedder_config.json", "rl_agent_config.json",
// "tokenizer_config.json"): a few kilobytes in practice.
inline constexpr std::uint64_t kConfigFileLimit = std::uint64_t{64} << 20;
// "tokenizer.json" descriptions: the largest real vocabularies take tens of megabytes.
inline constexpr std::uint64_t kTokenizerFileLimit = std::uint64_t{1} << 30;

// The whole regular file at `path`, at most `limit` bytes. Io errors, each followed by ": {path}"
// (core/quote.h shortens a long path): the OS error of stat, open or read (a missing file gives
// "No such file or directory (os error 2): {path}", a directory "Is a directory (os error 21):
// {path}"); "the path contains a NUL byte" (the C library would silently open the shorter path
// before it, which is another file than the one named); "not a regular file"; "file larger than
// {limit} bytes".
Result<std::string> read_whole_file(const std::string& path, std::uint64_t limit);

// `read_whole_file` whose errors do not name the path, for callers that name it in their own
// message.
Result<std::string> read_regular_file(const std::string& path, std::uint64_t limit);

// The path of `name` in the directory `dir`, as a path join does: an absolute `name` as it is;
// otherwise `name` after `dir` and a '/', which is not added after an empty `dir` or one that ends
// with '/'. No other part of either is looked at or changed.
std::string join_path(std::string_view dir, std::string_view name);

// The file as text: the errors above, or "stream did not contain valid UTF-8: {path}".
Result<std::string> read_text_file(const std::string& path, std::uint64_t limit);

}  // namespace selvarin
