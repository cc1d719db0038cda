// Text operations shared by ingestion, indexing, querying and density.
//
// All functions walk the UTF-8 input one code point at a time with a bounds-checked decoder
// (an ill-formed byte is one U+FFFD character, which belongs to no class). Words, sentences and
// ideograph runs are always contiguous in the input, so they are cut out as byte ranges of the
// input instead of being rebuilt character by character. ASCII takes table-driven fast paths;
// other code points go to ICU for their properties and for the full case mappings (root locale,
// so the result never depends on the process locale).

#include "text/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <unordered_set>

#include "core/string_hash.h"
#include "core/utf8.h"

namespace selvarin::text {

using Decoded = Utf8Char;
inline Decoded decode_at(std::string_view s, std::size_t i) { return decode_utf8(s, i); }

namespace {

// Class bits of the ASCII range, computed once at compile time.
enum : std::uint8_t { kAlnum = 1, kUpper = 2, kLower = 4, kDigit = 8 };

constexpr std::array<std::uint8_t, 128> make_ascii_table() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    std::uint8_t f = 0;
    if (c >= 'A' && c <= 'Z') f |= kAlnum | kUpper;
    if (c >= 'a' && c <= 'z') f |= kAlnum | kLower;
    if (c >= '0' && c <= '9') f |= kAlnum | kDigit;
    t[c] = f;
  }
  return t;
}
constexpr std::array<std::uint8_t, 128> kAscii = make_ascii_table();

inline bool ascii_has(char32_t c, std::uint8_t bit) { return (kAscii[c] & bit) != 0; }

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool all_ascii(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// Full lower-casing through ICU of text that is known to be well-formed.
std::string icu_lower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

std::string icu_upper(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()) + 4);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// Lower-cases a word cut from the input (a word holds only decoded, well-formed characters).
std::string lower_word(std::string_view w, bool ascii) {
  if (ascii) {
    std::string out(w);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
  }
  return icu_lower(w);
}

}  // namespace

// ---- Character classes ----------------------------------------------------------------------

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return ascii_has(c, kAlnum);
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_ideographic(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0E7F) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return ascii_has(c, kUpper);
  return u_isUUppercase(static_cast<UChar32>(c));
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return ascii_has(c, kLower);
  return u_isULowercase(static_cast<UChar32>(c));
}

// ---- String helpers -------------------------------------------------------------------------

std::vector<std::string_view> comma_items(std::string_view list) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view item = trim_white_space(piece);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::string to_lower_full(std::string_view s) {
  if (all_ascii(s)) return lower_word(s, true);
  if (!is_valid_utf8(s)) return icu_lower(to_valid_utf8(s));
  return icu_lower(s);
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_paragraphs(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find("\n\n", start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 2;
  }
}

// ---- tokenize -------------------------------------------------------------------------------

namespace {

// The tokenizer's one pass. With `kCount` it only counts the tokens (nothing is allocated per
// token); otherwise it appends them to `out`. Returns the number of tokens.
template <bool kCount>
std::size_t scan_tokens(std::string_view text, std::vector<std::string>* out) {
  std::size_t count = 0;
  const std::size_t n = text.size();

  // The word buffer is the byte range [word_begin, word_end) of the input: every character that
  // is not part of a word ends it, so a word is always contiguous.
  std::size_t word_begin = 0, word_end = 0;
  bool word_ascii = true;
  std::uint8_t prev = 0;  // kUpper / kLower / kDigit bits of the word buffer's last character

  // The ideograph run: byte offsets of its characters, plus the end of the last one.
  std::vector<std::size_t> run;
  std::size_t run_end = 0;

  auto flush_word = [&] {
    if (word_end > word_begin) {
      ++count;
      const std::string_view w = text.substr(word_begin, word_end - word_begin);
      if constexpr (!kCount) {
        if (word_ascii) {
          std::string& t = out->emplace_back(w);
          for (char& ch : t) ch = ascii_lower(ch);
        } else {
          out->push_back(icu_lower(w));
        }
      }
    }
    word_begin = word_end = 0;
    word_ascii = true;
  };
  auto flush_run = [&] {
    if (run.empty()) return;
    count += run.size() == 1 ? 1 : run.size() - 1;
    if constexpr (!kCount) {
      if (run.size() == 1) {
        out->emplace_back(text.substr(run[0], run_end - run[0]));
      } else {
        for (std::size_t k = 0; k + 1 < run.size(); ++k) {
          const std::size_t end = (k + 2 < run.size()) ? run[k + 2] : run_end;
          out->emplace_back(text.substr(run[k], end - run[k]));
        }
      }
    }
    run.clear();
  };
  // kUpper / kLower / kDigit bits of one character (ASCII through the table).
  auto case_bits = [](char32_t c) -> std::uint8_t {
    if (c < 0x80) return kAscii[c] & (kUpper | kLower | kDigit);
    return (is_uppercase(c) ? kUpper : 0) | (is_lowercase(c) ? kLower : 0);
  };

  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // ASCII: no ideograph, classes from the table.
      if (!run.empty()) flush_run();
      const std::uint8_t f = kAscii[b];
      if (f & kAlnum) {
        if (word_end > word_begin) {
          bool boundary = ((prev ^ f) & kDigit) != 0;
          if (!boundary && (f & kUpper)) {
            if (prev & kLower) {
              boundary = true;
            } else if ((prev & kUpper) && i + 1 < n) {
              const unsigned char q = static_cast<unsigned char>(text[i + 1]);
              boundary = q < 0x80 ? (kAscii[q] & kLower) != 0 : is_lowercase(decode_at(text, i + 1).cp);
            }
          }
          if (boundary) flush_word();
        }
        if (word_end == word_begin) word_begin = i;
        word_end = i + 1;
        prev = f;
      } else if (word_end > word_begin) {
        flush_word();
      }
      ++i;
      continue;
    }

    const Decoded d = decode_at(text, i);
    const char32_t c = d.cp;
    if (is_ideographic(c)) {
      flush_word();
      run.push_back(i);  // a run is contiguous: anything else flushes it
      run_end = i + d.len;
      i += d.len;
      continue;
    }
    flush_run();

    if (is_alphanumeric(c)) {
      const std::uint8_t f = case_bits(c);
      if (word_end > word_begin) {
        bool boundary = (prev & kDigit) != 0;  // c itself is no ASCII digit
        if (!boundary && (f & kUpper)) {
          if (prev & kLower) {
            boundary = true;
          } else if ((prev & kUpper) && i + d.len < n) {
            boundary = (case_bits(decode_at(text, i + d.len).cp) & kLower) != 0;
          }
        }
        if (boundary) flush_word();
      }
      if (word_end == word_begin) word_begin = i;
      word_end = i + d.len;
      word_ascii = false;
      prev = f;
    } else {
      flush_word();
    }
    i += d.len;
  }
  flush_run();
  flush_word();
  return count;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  if (text.size() <= (std::size_t{1} << 20)) {
    // Prose averages about one token per six bytes; one reservation avoids most regrowth.
    out.reserve(text.size() / 5 + 4);
  } else {
    // A large text is counted first: its token list is then allocated once, at its size, rather
    // than at 32 bytes per 5 input bytes or with the slack of repeated growth.
    out.reserve(scan_tokens<true>(text, nullptr));
  }
  scan_tokens<false>(text, &out);
  return out;
}

// ---- stem -----------------------------------------------------------------------------------

namespace {

struct StemRule {
  std::string_view suffix;
  std::size_t min_len;
  std::string_view replacement;
};

// Tried in order; a rule whose suffix matches but whose length condition fails does not stop
// the search. Rules 10 and 13 carry extra conditions, checked in `rule_applies`.
constexpr StemRule kStemRules[] = {
    {"ization", 8, "ize"}, {"ational", 8, "ate"}, {"ations", 7, "ate"}, {"ation", 6, "ate"},
    {"ments", 10, ""},     {"ment", 9, ""},       {"ies", 6, "y"},      {"ied", 6, "y"},
    {"sses", 6, "ss"},     {"es", 5, ""},         {"ing", 7, ""},       {"ed", 6, ""},
    {"s", 5, ""},
};

bool ends_with(std::string_view w, std::string_view suffix) {
  return w.size() >= suffix.size() && w.substr(w.size() - suffix.size()) == suffix;
}

bool rule_applies(const StemRule& r, std::string_view w) {
  if (!ends_with(w, r.suffix) || w.size() < r.min_len) return false;
  if (r.suffix == "es") {
    const std::string_view stem = w.substr(0, w.size() - 2);
    const char last = stem.back();
    return last == 's' || last == 'x' || last == 'z' || ends_with(stem, "ch") || ends_with(stem, "sh");
  }
  if (r.suffix == "s") return !ends_with(w, "ss") && !ends_with(w, "us") && !ends_with(w, "is");
  return true;
}

constexpr std::string_view kStemExceptions[] = {"news",   "lens",    "thus",   "series",
                                                "always", "species", "perhaps"};

}  // namespace

std::string stem(std::string_view word) {
  std::string w = to_lower_full(word);
  if (w.size() < 4 || !all_ascii(w)) return w;
  for (std::string_view e : kStemExceptions) {
    if (w == e) return w;
  }
  for (const StemRule& r : kStemRules) {
    if (rule_applies(r, w)) {
      w.resize(w.size() - r.suffix.size());
      w.append(r.replacement);
      break;
    }
  }
  if (w.size() > 4 && w.back() == 'e') w.pop_back();
  return w;
}

// ---- char_trigrams --------------------------------------------------------------------------

std::vector<std::string> char_trigrams(std::string_view word) {
  // The characters of "#" + word + "#" are walked in place, in "virtual" byte offsets where 0 and
  // n + 1 are the two '#': the padded word is never built, and a window of the offsets of the
  // last four characters is all that is kept per character, so a long word costs its distinct
  // grams only. '#' is no UTF-8 continuation byte, so decoding the word alone splits it exactly
  // as decoding the padded text would.
  const std::size_t n = word.size();
  auto gram = [&](std::size_t vb, std::size_t ve) {
    std::string g;
    g.reserve(ve - vb);
    for (std::size_t v = vb; v < ve; ++v) g.push_back(v == 0 || v == n + 1 ? '#' : word[v - 1]);
    return g;
  };
  std::size_t at[4] = {0, 0, 0, 0};
  std::size_t marks = 0;  // character starts seen, then the end
  std::vector<std::string> grams;
  std::unordered_set<std::string, StringHash> seen;  // long words only, where repeats abound
  const bool long_word = n > 256;
  for (std::size_t v = 0;;) {
    at[marks % 4] = v;
    ++marks;
    if (marks >= 4) {
      std::string g = gram(at[(marks - 4) % 4], v);
      if (!long_word) {
        grams.push_back(std::move(g));
      } else if (seen.insert(g).second) {
        grams.push_back(std::move(g));
      }
    }
    if (v == n + 2) break;
    v += (v == 0 || v == n + 1) ? 1 : decode_at(word, v - 1).len;
  }
  if (marks - 1 < 3) return {gram(0, n + 2)};  // fewer than three characters: the padded word
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

// ---- split_sentences ------------------------------------------------------------------------

bool contains_alphanumeric(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (ascii_has(b, kAlnum)) return true;
      ++i;
      continue;
    }
    Decoded d = decode_at(s, i);
    if (is_alphanumeric(d.cp)) return true;
    i += d.len;
  }
  return false;
}

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  const std::size_t n = text.size();
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    const std::string_view s = trim_white_space(text.substr(start, end - start));
    if (contains_alphanumeric(s)) out.emplace_back(s);
    start = end;
  };
  for (std::size_t i = 0; i < n;) {
    const Decoded d = decode_at(text, i);
    const std::size_t next = i + d.len;
    const char32_t c = d.cp;
    bool ends = false;
    if (c == '\n' || c == '.' || c == '!' || c == '?') {
      ends = next >= n || is_white_space(decode_at(text, next).cp);
    } else if (c == 0x3002 || c == 0xFF01 || c == 0xFF1F) {
      ends = true;
    }
    if (ends) close(next);
    i = next;
  }
  if (start < n) close(n);
  return out;
}

// ---- capitalize_first -----------------------------------------------------------------------

std::string capitalize_first(std::string_view word) {
  if (word.empty()) return {};
  const Decoded d = decode_at(word, 0);
  if (d.cp < 0x80) {
    std::string out(word);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
    return out;
  }
  if (!d.valid) return std::string(word);
  std::string out = icu_upper(word.substr(0, d.len));
  out.append(word.substr(d.len));
  return out;
}

// ---- stop words -----------------------------------------------------------------------------

const std::array<std::string_view, 100> STOPWORDS = {
    "a",     "an",    "and",   "are",   "as",     "at",    "be",    "been",   "but",   "by",
    "can",   "could", "did",   "do",    "does",   "for",   "from",  "had",    "has",   "have",
    "he",    "her",   "his",   "how",   "i",      "if",    "in",    "into",   "is",    "it",
    "its",   "me",    "my",    "no",    "not",    "of",    "on",    "or",     "our",   "she",
    "so",    "such",  "than",  "that",  "the",    "their", "them",  "then",   "there", "these",
    "they",  "this",  "those", "to",    "too",    "us",    "was",   "we",     "were",  "what",
    "when",  "where", "which", "while", "who",    "whom",  "why",   "will",   "with",  "would",
    "you",   "your",  "all",   "any",   "each",   "also",  "just",  "only",   "own",   "same",
    "very",  "s",     "t",     "about", "after",  "before", "over", "under",  "up",    "down",
    "out",   "off",   "again", "more",  "most",   "other", "some",  "should", "must",  "may",
};

namespace {

// STOPWORDS bucketed by first letter (all of them start with 'a'..'y'); a bucket holds at most a
// dozen words, so a lookup is a handful of length-checked comparisons.
struct StopwordBuckets {
  std::array<std::vector<std::string_view>, 26> by_letter;
  std::size_t longest = 0;
  StopwordBuckets() {
    for (std::string_view w : STOPWORDS) {
      by_letter[static_cast<std::size_t>(w[0] - 'a')].push_back(w);
      longest = std::max(longest, w.size());
    }
  }
};

const StopwordBuckets& stopword_buckets() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const StopwordBuckets& buckets = *new StopwordBuckets;
  return buckets;
}

}  // namespace

bool is_stopword(std::string_view token) {
  const StopwordBuckets& b = stopword_buckets();
  if (token.empty() || token.size() > b.longest || token[0] < 'a' || token[0] > 'z') return false;
  for (std::string_view w : b.by_letter[static_cast<std::size_t>(token[0] - 'a')]) {
    if (w == token) return true;
  }
  return false;
}

std::vector<std::string> filter_stopwords(std::vector<std::string> tokens) {
  std::size_t out = 0;  // compacted in place
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string& t = tokens[i];
    if (is_stopword(t)) continue;
    if (!t.empty()) {
      const Decoded d = decode_at(t, 0);
      if (d.len == t.size() && !is_ascii_digit(d.cp) && !is_ideographic(d.cp)) continue;
    }
    if (out != i) tokens[out] = std::move(t);
    ++out;
  }
  tokens.resize(out);
  return tokens;
}

}  // namespace selvarin::text
