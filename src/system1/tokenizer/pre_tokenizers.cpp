// Pre-tokenizers: split normalised text into the pieces the model tokenizes one by one.
//
// Splitting follows one scheme for all of them: a pattern yields match ranges, the text between
// matches forms the other pieces, and a delimiter behaviour decides what happens to the matches
// (removed, isolated, merged into the previous or next piece, or merged with adjacent matches).
// The byte-level pre-tokenizer hand-codes the GPT-2 splitting expression (contractions, letters,
// numbers, other symbols, each with an optional leading space, and white-space runs that leave their
// last character to the next word) and maps every byte to its printable stand-in character.
#include <algorithm>
#include <array>

#include "system1/tokenizer/components.h"
#include "system1/tokenizer/regex.h"
#include "system1/tokenizer/unicode.h"

namespace selvarin::tokenizer::detail {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

namespace {

// Appends a piece, copying its text once (no temporary string to move around).
inline void emit(std::vector<Split>& out, std::string_view text, bool at_start) {
  // Constructs the piece in place and copies the text into it once.
  Split& piece = out.emplace_back();
  piece.text.assign(text);
  piece.at_start = at_start;
}

}  // namespace

// Expects `matches` in ascending order, non-overlapping and within the text. Gaps and matches are
// listed first, then merged according to the behaviour, and the non-empty results are appended to
// `out`.
void split_by_matches(const Split& in, const Ranges& matches, SplitBehavior behavior, std::vector<Split>& out) {
  const std::string& s = in.text;
  // Pieces as (start, end, is_match), covering the whole text.
  struct P {
    std::size_t a, b;
    bool m;
  };
  std::vector<P> pieces;
  // At most one gap before each match, plus one trailing gap.
  pieces.reserve(matches.size() * 2 + 1);
  std::size_t pos = 0;
  for (auto [a, b] : matches) {
    if (a > pos) pieces.push_back({pos, a, false});
    pieces.push_back({a, b, true});
    pos = b;
  }
  // With no matches and empty text, this adds one empty gap, which the emit loop later skips
  // because it has zero length.
  if (pos < s.size() || pieces.empty()) pieces.push_back({pos, s.size(), false});

  std::vector<P> merged;
  merged.reserve(pieces.size());
  switch (behavior) {
    // For example, "a,b" split on "," gives "a" and "b".
    case SplitBehavior::Removed:
      for (const P& p : pieces) {
        if (!p.m) merged.push_back(p);
      }
      break;
    case SplitBehavior::Isolated:
      merged = pieces;
      break;
    // A match joins the piece before it unless that piece is itself a match. For example, "a,,b"
    // gives "a,", "," and "b".
    case SplitBehavior::MergedWithPrevious: {
      bool prev_match = false;
      for (const P& p : pieces) {
        if (p.m && !prev_match && !merged.empty()) {
          merged.back().b = p.b;
        } else {
          merged.push_back(p);
        }
        prev_match = p.m;
      }
      break;
    }
    // Walks backwards, so a match joins the piece after it. For example, "a,b" gives "a" and ",b"
    // once the result is reversed.
    case SplitBehavior::MergedWithNext: {
      bool prev_match = false;
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->m && !prev_match && !merged.empty()) {
          merged.back().a = it->a;
        } else {
          merged.push_back(*it);
        }
        prev_match = it->m;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    }
    // Adjacent pieces of the same kind join. With one-character matches, "12a3" split on digits
    // gives "12", "a" and "3".
    case SplitBehavior::Contiguous: {
      bool prev_match = false;
      bool first = true;
      for (const P& p : pieces) {
        if (!first && p.m == prev_match) {
          merged.back().b = p.b;
        } else {
          merged.push_back(p);
        }
        first = false;
        prev_match = p.m;
      }
      break;
    }
  }
  for (const P& p : merged) {
    // Only a piece starting at offset 0 of a split that was itself at the start keeps `at_start`.
    // Empty pieces are dropped.
    if (p.b > p.a) emit(out, std::string_view(s).substr(p.a, p.b - p.a), in.at_start && p.a == 0);
  }
}

// The `behavior` member is required, and unknown names are rejected.
Result<SplitBehavior> parse_behavior(const json::Value& obj, std::string_view what) {
  SELVARIN_TRY(std::string b, read_string(obj, "behavior", what));
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return unexpected(std::string(what) + ": unknown split behavior `" + b + "`");
}

namespace {

// Applies a per-split function that appends sub-pieces; the pieces replace `splits`. Room is made
// for a piece per four bytes, about what words and punctuation give, so the output rarely moves.
template <class F>
void for_each_split(std::vector<Split>& splits, F&& f) {
  std::size_t bytes = 0;
  for (const Split& s : splits) bytes += s.text.size();
  std::vector<Split> out;
  // For example, 3 splits totalling 40 bytes reserve 3 + 10 = 13 pieces.
  out.reserve(splits.size() + bytes / 4);
  for (const Split& s : splits) f(s, out);
  // The swap replaces the old splits with the new pieces.
  splits.swap(out);
}

// Each character for which `pred` holds is one match.
template <class Pred>
void char_matches(std::string_view s, Pred pred, Ranges& out) {
  // Yields one-code-point matches in order, so they meet split_by_matches' ordering rule.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_cp(s, i);
    if (pred(c)) out.emplace_back(at, i);
  }
}

// White space ends a word and is dropped, and each punctuation character becomes its own piece.
// For example, "Hi, you" gives "Hi", "," and "you".
class BertPre final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Split>& splits) const override {
    for_each_split(splits, [](const Split& sp, std::vector<Split>& out) {
      const std::string& s = sp.text;
      std::size_t i = 0;
      // `npos` means no word is in progress.
      std::size_t word = std::string::npos;  // start of the current word
      auto flush = [&](std::size_t end) {
        if (word != std::string::npos && end > word) emit(out, std::string_view(s).substr(word, end - word), sp.at_start && word == 0);
        word = std::string::npos;
      };
      while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_cp(s, i);
        if (is_whitespace(c)) {
          flush(at);
        } else if (is_bert_punctuation(c)) {
          flush(at);
          emit(out, std::string_view(s).substr(at, i - at), sp.at_start && at == 0);
        } else if (word == std::string::npos) {
          word = at;
        }
      }
      flush(s.size());
    });
  }
};

class WhitespacePre final : public PreTokenizer {
 public:
  // Runs of word characters and runs of other non-space characters; white space is dropped.
  void pre_tokenize(std::vector<Split>& splits) const override {
    for_each_split(splits, [](const Split& sp, std::vector<Split>& out) {
      const std::string& s = sp.text;
      std::size_t i = 0;
      std::size_t start = 0;
      int cls = 0;  // 0 none, 1 word run, 2 other run
      auto flush = [&](std::size_t end) {
        if (cls != 0 && end > start) emit(out, std::string_view(s).substr(start, end - start), sp.at_start && start == 0);
        cls = 0;
      };
      while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_cp(s, i);
        // A class change flushes the run so far. Flush skips class-0 runs, so white space is
        // dropped. For example, "ab,. c" gives "ab", ",." and "c".
        int k = is_word_char(c) ? 1 : (is_whitespace(c) ? 0 : 2);
        if (k != cls) {
          flush(at);
          cls = k;
          start = at;
        }
      }
      flush(s.size());
    });
  }
};

class WhitespaceSplitPre final : public PreTokenizer {
 public:
  // Only white space separates pieces, so punctuation stays attached. For example, "a, b" gives
  // "a," and "b".
  void pre_tokenize(std::vector<Split>& splits) const override {
    for_each_split(splits, [](const Split& sp, std::vector<Split>& out) {
      const std::string& s = sp.text;
      std::size_t i = 0, start = std::string::npos;
      while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_cp(s, i);
        if (is_whitespace(c)) {
          if (start != std::string::npos) emit(out, std::string_view(s).substr(start, at - start), sp.at_start && start == 0);
          start = std::string::npos;
        } else if (start == std::string::npos) {
          start = at;
        }
      }
      if (start != std::string::npos) emit(out, std::string_view(s).substr(start), sp.at_start && start == 0);
    });
  }
};

class PunctuationPre final : public PreTokenizer {
 public:
  explicit PunctuationPre(SplitBehavior b) : behavior_(b) {}
  void pre_tokenize(std::vector<Split>& splits) const override {
    // `m` is reused across splits so its capacity is kept.
    Ranges m;
    for_each_split(splits, [&](const Split& sp, std::vector<Split>& out) {
      m.clear();
      char_matches(sp.text, is_bert_punctuation, m);
      split_by_matches(sp, m, behavior_, out);
    });
  }

 private:
  SplitBehavior behavior_;
};

class DigitsPre final : public PreTokenizer {
 public:
  // When true, each digit is its own piece; otherwise digit runs are joined by the Contiguous
  // behaviour.
  explicit DigitsPre(bool individual) : individual_(individual) {}
  void pre_tokenize(std::vector<Split>& splits) const override {
    Ranges m;
    for_each_split(splits, [&](const Split& sp, std::vector<Split>& out) {
      m.clear();
      char_matches(sp.text, is_numeric, m);
      split_by_matches(sp, m, individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous, out);
    });
  }

 private:
  bool individual_;
};

class SplitPre final : public PreTokenizer {
 public:
  // The regex is used when present; the literal otherwise.
  SplitPre(std::string literal, std::optional<Regex> regex, SplitBehavior b, bool invert)
      : literal_(std::move(literal)), regex_(std::move(regex)), behavior_(b), invert_(invert) {}
  void pre_tokenize(std::vector<Split>& splits) const override {
    Ranges m, inv;
    for_each_split(splits, [&](const Split& sp, std::vector<Split>& out) {
      m.clear();
      if (regex_) {
        regex_->find_all(sp.text, m);
      } else {
        find_literal(sp.text, literal_, m);
      }
      if (invert_) {
        // The text between matches becomes the delimiters.
        inv.clear();
        // For example, "ab12cd" with a digit match at [2,4) gives the delimiters [0,2) and [4,6).
        std::size_t pos = 0;
        for (auto [a, b] : m) {
          if (a > pos) inv.emplace_back(pos, a);
          pos = b;
        }
        if (pos < sp.text.size()) inv.emplace_back(pos, sp.text.size());
        split_by_matches(sp, inv, behavior_, out);
      } else {
        split_by_matches(sp, m, behavior_, out);
      }
    });
  }

 private:
  std::string literal_;
  std::optional<Regex> regex_;
  SplitBehavior behavior_;
  bool invert_;
};

// First prepends only for splits at the start of the input; Always and Never ignore the position.
enum class Prepend : std::uint8_t { Always, First, Never };

class MetaspacePre final : public PreTokenizer {
 public:
  MetaspacePre(std::string replacement, Prepend scheme, bool split)
      : rep_(std::move(replacement)), scheme_(scheme), split_(split) {}
  void pre_tokenize(std::vector<Split>& splits) const override {
    Ranges m;
    for_each_split(splits, [&](const Split& sp, std::vector<Split>& out) {
      // Spaces are replaced byte by byte, and the replacement may be several bytes long.
      Split r{std::string(), sp.at_start};
      r.text.reserve(sp.text.size() + rep_.size());
      for (char ch : sp.text) {
        if (ch == ' ') {
          r.text += rep_;
        } else {
          r.text.push_back(ch);
        }
      }
      // On text shorter than the replacement, compare is non-zero, so it counts as not starting
      // with it. For example, with replacement "_", "hello world" becomes "_hello_world" under
      // Always.
      bool starts = r.text.compare(0, rep_.size(), rep_) == 0;
      if (!starts && (scheme_ == Prepend::Always || (scheme_ == Prepend::First && sp.at_start))) {
        r.text.insert(0, rep_);
      }
      if (!split_) {
        // Without splitting, the whole split is kept as one piece, and empty results are dropped.
        if (!r.text.empty()) out.push_back(std::move(r));
        return;
      }
      m.clear();
      find_literal(r.text, rep_, m);
      // Each replacement joins the text after it, so "_hello_world" gives "_hello" and "_world".
      split_by_matches(r, m, SplitBehavior::MergedWithNext, out);
    });
  }

 private:
  std::string rep_;
  Prepend scheme_;
  bool split_;
};

// The printable stand-in of every byte: printable Latin-1 bytes stand for themselves, the others
// take the code points from U+0100 upwards in byte order.
const std::array<std::string, 256>& byte_chars() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const std::array<std::string, 256>& table = *new std::array<std::string, 256>([] {
    std::array<std::string, 256> t;
    char32_t next = 256;
    // Non-printable bytes take consecutive code points, so all 256 bytes map to distinct
    // one-character strings.
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      append_utf8(t[b], printable ? static_cast<char32_t>(b) : next++);
    }
    return t;
  }());
  return table;
}

class ByteLevelPre final : public PreTokenizer {
 public:
  // `prefix_` adds a space before splits that do not start with one. `regex_` chooses the GPT-2
  // split; otherwise the whole split becomes one piece.
  ByteLevelPre(bool prefix, bool use_regex) : prefix_(prefix), regex_(use_regex) {}

  void pre_tokenize(std::vector<Split>& splits) const override {
    const auto& bc = byte_chars();
    Ranges m;
    for_each_split(splits, [&](const Split& sp, std::vector<Split>& out) {
      std::string text;
      const std::string* s = &sp.text;
      // An empty split also gets the space, so it becomes one piece " " rather than disappearing.
      if (prefix_ && (sp.text.empty() || sp.text[0] != ' ')) {
        text.reserve(sp.text.size() + 1);
        text.push_back(' ');
        text += sp.text;
        s = &text;
      }
      auto emit = [&](std::size_t a, std::size_t b) {
        // Offsets are into the possibly prefixed text.
        Split piece{std::string(), sp.at_start && a == 0};
        piece.text.reserve((b - a) * 2);
        for (std::size_t k = a; k < b; ++k) piece.text += bc[static_cast<unsigned char>((*s)[k])];
        out.push_back(std::move(piece));
      };
      if (!regex_) {
        if (!s->empty()) emit(0, s->size());
        return;
      }
      m.clear();
      gpt2_split(*s, m);
      for (auto [a, b] : m) emit(a, b);
    });
  }

  // The GPT-2 expression: 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
  // Every character falls in exactly one match, so the matches tile the text.
  static void gpt2_split(std::string_view s, Ranges& out) {
    // Letter, number, white space and other.
    enum Cls { L, N, W, O };
    auto cls_of = [](char32_t c) -> Cls {
      if (c < 0x80) {
        // ASCII fast path: or-ing 0x20 folds upper-case ASCII letters onto lower case.
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return L;
        if (c >= '0' && c <= '9') return N;
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return W;
        return O;
      }
      if (is_letter(c)) return L;
      if (is_numeric(c)) return N;
      if (is_whitespace(c)) return W;
      return O;
    };
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
      const std::size_t start = i;
      // Contractions match in lower case only, and before any other run. For example, "don't"
      // gives "don" and "'t".
      if (s[i] == '\'' && i + 1 < n) {
        char a = s[i + 1];
        if (a == 's' || a == 't' || a == 'm' || a == 'd') {
          out.emplace_back(i, i + 2);
          i += 2;
          continue;
        }
        if (i + 2 < n) {
          char b = s[i + 2];
          if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
            out.emplace_back(i, i + 3);
            i += 3;
            continue;
          }
        }
      }
      std::size_t j = i;
      char32_t c = next_cp(s, j);
      Cls k = cls_of(c);
      std::size_t body = i;  // where the run of one class starts
      // A single space followed by a non-space joins that character's run, so " hello" is one
      // match. A space followed by white space stays in the white-space run.
      if (c == ' ' && j < n) {
        std::size_t j2 = j;
        Cls k2 = cls_of(next_cp(s, j2));
        if (k2 != W) {
          k = k2;
          body = j;
        }
      }
      // Takes the longest run of one class. For example, " 123abc" gives " 123" and "abc".
      if (k != W) {
        std::size_t e = body;
        while (e < n) {
          std::size_t t = e;
          if (cls_of(next_cp(s, t)) != k) break;
          e = t;
        }
        out.emplace_back(start, e);
        i = e;
        continue;
      }
      // A run of white space: all of it at the end of the text, else all but its last character
      // (which then leads the next match), or the single character when the run has only one.
      std::size_t e = i, last = i;
      while (e < n) {
        std::size_t t = e;
        if (cls_of(next_cp(s, t)) != W) break;
        last = e;
        e = t;
      }
      // For example, in "a   b" the three spaces give a match of two, and " b" follows as one
      // match. A lone "\t" before "b" has `last == i`, so it stays as its own match.
      if (e < n && last > i) e = last;
      out.emplace_back(start, e);
      i = e;
    }
  }

 private:
  bool prefix_;
  bool regex_;
};

// Each stage re-splits the previous stage's output.
class SequencePre final : public PreTokenizer {
 public:
  explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void pre_tokenize(std::vector<Split>& splits) const override {
    for (const auto& p : parts_) p->pre_tokenize(splits);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

// Dispatches on `type`. The defaults are: Punctuation isolates, Digits joins runs, and ByteLevel
// adds a prefix space and uses the regex.
Result<std::unique_ptr<PreTokenizer>> build_pre_tokenizer(const json::Value& v) {
  if (!v.is_object()) return unexpected(std::string("pre_tokenizer: expected an object, found ") + json::kind_words(v));
  SELVARIN_TRY(std::string type, read_string(v, "type", "pre_tokenizer"));
  if (type == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(new BertPre());
  if (type == "Whitespace") return std::unique_ptr<PreTokenizer>(new WhitespacePre());
  if (type == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(new WhitespaceSplitPre());
  if (type == "Punctuation") {
    SplitBehavior b = SplitBehavior::Isolated;
    if (v.get("behavior")) {
      SELVARIN_TRY(b, parse_behavior(v, "Punctuation"));
    }
    return std::unique_ptr<PreTokenizer>(new PunctuationPre(b));
  }
  if (type == "Digits") {
    SELVARIN_TRY(bool individual, read_bool(v, "individual_digits", false, "Digits"));
    return std::unique_ptr<PreTokenizer>(new DigitsPre(individual));
  }
  if (type == "ByteLevel") {
    SELVARIN_TRY(bool prefix, read_bool(v, "add_prefix_space", true, "ByteLevel"));
    SELVARIN_TRY(bool use_regex, read_bool(v, "use_regex", true, "ByteLevel"));
    return std::unique_ptr<PreTokenizer>(new ByteLevelPre(prefix, use_regex));
  }
  if (type == "Metaspace") {
    SELVARIN_TRY(std::string rep, read_string(v, "replacement", "Metaspace"));
    // The replacement must be exactly one code point.
    if (rep.empty() || count_chars(rep) != 1) {
      return unexpected(std::string("Metaspace: `replacement` must be a single character"));
    }
    Prepend scheme = Prepend::Always;
    // `prepend_scheme` takes precedence; `add_prefix_space` is read only when it is absent or
    // null.
    if (const json::Value* ps = v.get("prepend_scheme"); ps && !ps->is_null()) {
      if (!ps->is_string()) return unexpected(std::string("Metaspace: `prepend_scheme` must be a string"));
      const std::string& s = ps->as_string();
      if (s == "always") {
        scheme = Prepend::Always;
      } else if (s == "first") {
        scheme = Prepend::First;
      } else if (s == "never") {
        scheme = Prepend::Never;
      } else {
        return unexpected("Metaspace: unknown prepend_scheme `" + s + "`");
      }
    } else {
      SELVARIN_TRY(bool add, read_bool(v, "add_prefix_space", true, "Metaspace"));
      scheme = add ? Prepend::Always : Prepend::Never;
    }
    SELVARIN_TRY(bool split, read_bool(v, "split", true, "Metaspace"));
    return std::unique_ptr<PreTokenizer>(new MetaspacePre(std::move(rep), scheme, split));
  }
  if (type == "Split") {
    SELVARIN_TRY(SplitBehavior b, parse_behavior(v, "Split"));
    SELVARIN_TRY(bool invert, read_bool(v, "invert", false, "Split"));
    const json::Value* pat = v.get("pattern");
    // A String pattern is checked before a Regex one, and anything else is rejected.
    if (pat && pat->is_object()) {
      if (const json::Value* lit = pat->get("String"); lit && lit->is_string()) {
        return std::unique_ptr<PreTokenizer>(new SplitPre(lit->as_string(), std::nullopt, b, invert));
      }
      if (const json::Value* re = pat->get("Regex"); re && re->is_string()) {
        auto compiled = Regex::compile(re->as_string());
        // A pattern that fails to compile fails the build, with the compiler's message prefixed by
        // "Split: ".
        if (!compiled) return unexpected("Split: " + compiled.error());
        return std::unique_ptr<PreTokenizer>(new SplitPre({}, std::move(*compiled), b, invert));
      }
    }
    return unexpected(std::string("Split: `pattern` must be an object with a String or Regex member"));
  }
  if (type == "Sequence") {
    const json::Value* list = v.get("pretokenizers");
    if (!list || !list->is_array()) return unexpected(std::string("Sequence: `pretokenizers` must be an array"));
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const json::Value& item : list->as_array()) {
      SELVARIN_TRY(auto part, build_pre_tokenizer(item));
      parts.push_back(std::move(part));
    }
    return std::unique_ptr<PreTokenizer>(new SequencePre(std::move(parts)));
  }
  return unexpected("unknown pre_tokenizer type `" + type + "`");
}

}  // namespace selvarin::tokenizer::detail
