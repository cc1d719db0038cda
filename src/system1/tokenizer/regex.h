// Internal: a compiled PCRE2 pattern (UTF, Unicode properties, JIT when available) that lists the
// non-empty matches of a text. The compiled code is shared read-only; each search uses its own
// match data, so one Regex may be used from many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system1/tokenizer/tokenizer.h"

namespace selvarin::tokenizer::detail {

class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The byte ranges of the leftmost, non-overlapping, non-empty matches of the pattern in `text`.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  struct Code;
  explicit Regex(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

// Byte ranges of every occurrence of `needle` in `text`, left to right, without overlap.
void find_literal(std::string_view text, std::string_view needle,
                  std::vector<std::pair<std::size_t, std::size_t>>& out);

}  // namespace selvarin::tokenizer::detail
