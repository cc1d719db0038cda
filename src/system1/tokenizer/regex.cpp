// PCRE2 behind the tokenizer's Split and Replace components.
//
// Patterns come from the description file, so they are compiled with UTF checking on and matched
// with a bounded match limit; a pattern that fails to compile fails the load. The single-byte escape
// \C is refused at compile time: it could match half a character, and the pieces cut that way would
// no longer be UTF-8, which every later stage (and PCRE2's unchecked matching) relies on. An empty
// match is never reported (it would split nothing) and moves the search on by one character.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "system1/tokenizer/regex.h"

#include <pcre2.h>

#include <new>

#include "core/error.h"
#include "system1/tokenizer/unicode.h"

namespace selvarin::tokenizer::detail {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return unexpected(std::string("invalid regular expression `") + std::string(pattern) +
                      "`: " + reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // an unavailable JIT leaves the interpreter
  auto c = std::make_unique<Code>();
  c->code = code;
  return Regex(std::move(c));
}

namespace {

// The match data of one search, sized for the pattern's groups.
struct MatchData {
  pcre2_match_data* data;
  ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

void Regex::each_match_with(std::string_view text, void* context, VisitFn visit) const {
  const MatchData md{pcre2_match_data_create_from_pattern(code_->code, nullptr)};
  if (md.data == nullptr) throw std::bad_alloc();
  pcre2_match_data* data = md.data;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t pos = 0;
  // The subject was validated once by the encoder; skip PCRE2's re-check on every call.
  while (pos <= text.size()) {
    int rc = pcre2_match(code_->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The JIT's fixed stack is too small for this subject; the interpreter uses the heap.
      rc = pcre2_match(code_->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, data, nullptr);
    }
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    if (rc < 0) break;  // no match, or a match or depth limit: stop splitting here
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    std::size_t s = ov[0], e = ov[1];
    if (e <= s) {
      if (s >= text.size()) break;
      pos = s + utf8_len(static_cast<unsigned char>(text[s]));
      continue;
    }
    if (!visit(context, s, e)) return;
    pos = e;
  }
}

void Regex::find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  each_match(text, [&](std::size_t begin, std::size_t end) {
    out.emplace_back(begin, end);
    return true;
  });
}

void find_literal(std::string_view text, std::string_view needle,
                  std::vector<std::pair<std::size_t, std::size_t>>& out) {
  each_literal(text, needle, [&](std::size_t begin, std::size_t end) {
    out.emplace_back(begin, end);
    return true;
  });
}

}  // namespace selvarin::tokenizer::detail
