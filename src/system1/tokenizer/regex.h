// Internal: a compiled PCRE2 pattern (UTF, Unicode properties, JIT when available) that lists the
// non-empty matches of a text, or hands them one by one to a caller that uses each as it comes (and
// so need not hold a list as long as the text). The compiled code is shared read-only; each search
// uses its own match data, so one Regex may be used from many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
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

  // Calls `visit(begin, end)` with the byte range of each leftmost, non-overlapping, non-empty
  // match of the pattern in `text`, left to right, as the search finds it; the search ends early
  // when `visit` returns false.
  template <class Visit>
  void each_match(std::string_view text, Visit&& visit) const {
    using V = std::remove_reference_t<Visit>;
    each_match_with(text, const_cast<void*>(static_cast<const void*>(&visit)),
                    [](void* v, std::size_t begin, std::size_t end) { return (*static_cast<V*>(v))(begin, end); });
  }

  // The byte ranges `each_match` visits, appended to `out`.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  using VisitFn = bool (*)(void* context, std::size_t begin, std::size_t end);
  void each_match_with(std::string_view text, void* context, VisitFn visit) const;

  struct Code;
  explicit Regex(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

// Calls `visit(begin, end)` for every occurrence of `needle` in `text`, left to right, without
// overlap, until it returns false. An empty needle occurs nowhere.
template <class Visit>
void each_literal(std::string_view text, std::string_view needle, Visit&& visit) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    if (!visit(at, at + needle.size())) return;
  }
}

// The byte ranges `each_literal` visits, appended to `out`.
void find_literal(std::string_view text, std::string_view needle,
                  std::vector<std::pair<std::size_t, std::size_t>>& out);

}  // namespace selvarin::tokenizer::detail
