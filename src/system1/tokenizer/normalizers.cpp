// Normalizers: text-to-text rewrites applied before pre-tokenisation.
//
// Each works on whole UTF-8 strings and character by character (Unicode scalar values), the way the
// reference tokenizers do: lower-casing maps each character on its own (no final-sigma rule), accent
// stripping removes combining marks, and the BERT normalizer runs cleaning, CJK spacing, accent
// stripping and lower-casing in that order. The sentencepiece "Precompiled" map is a darts-clone
// double-array trie over UTF-8 bytes followed by a blob of NUL-terminated replacements; it is
// applied per grapheme cluster, falling back to per character.
#include <array>
#include <cstring>

#include "system1/tokenizer/components.h"
#include "system1/tokenizer/regex.h"
#include "system1/tokenizer/unicode.h"

namespace selvarin::tokenizer::detail {

namespace {

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}

  bool normalize(std::string& s, bool& anchored, std::size_t limit) const override {
    // Printable ASCII with plain spaces passes cleaning, CJK spacing and accent stripping unchanged;
    // only lower-casing can touch it, and that is done in place.
    bool plain = true;
    for (unsigned char b : s) plain &= b >= 0x20 && b < 0x7F;
    if (plain) return !lower_ || lowercase(s, limit);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    bool changed = false;
    // Cleaning and CJK spacing in one pass; accents and case after.
    while (i < s.size()) {
      char32_t c = next_cp(s, i);
      if (clean_) {
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) {
          if (out.empty()) anchored = false;
          changed = true;
          continue;
        }
        if (c != ' ' && is_whitespace(c)) {
          out.push_back(' ');
          changed = true;
          continue;
        }
      }
      if (chinese_ && c >= 0x3400 && is_chinese_char(c)) {
        out.push_back(' ');
        append_utf8(out, c);
        out.push_back(' ');
        changed = true;
        if (out.size() > limit) return false;
        continue;
      }
      append_utf8(out, c);
    }
    if (out.size() > limit) return false;
    if (changed) s.swap(out);
    if (strip_ && !strip_accents(s, anchored, limit)) return false;
    return !lower_ || lowercase(s, limit);
  }

  static bool strip_accents(std::string& s, bool& anchored, std::size_t limit) {
    bool ascii = true;
    for (unsigned char b : s) ascii &= b < 0x80;
    if (ascii) return true;
    std::string d = normalize_form(s, NormalForm::NFD);
    if (d.size() > limit) return false;
    std::string out;
    out.reserve(d.size());
    std::size_t i = 0;
    while (i < d.size()) {
      std::size_t at = i;
      char32_t c = next_cp(d, i);
      if (!is_bert_mark(c)) {
        out.append(d, at, i - at);
      } else if (out.empty()) {
        anchored = false;
      }
    }
    s.swap(out);
    return true;
  }

  static bool lowercase(std::string& s, std::size_t limit) {
    std::size_t i = 0;
    // ASCII prefix in place; the rest through the full mapping.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
      if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + 32);
      ++i;
    }
    if (i == s.size()) return s.size() <= limit;
    std::string out(s, 0, i);
    out.reserve(s.size() + 4);
    while (i < s.size()) {
      append_lower(out, next_cp(s, i));
      if (out.size() > limit) return false;
    }
    s.swap(out);
    return true;
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

class Lowercase final : public Normalizer {
 public:
  bool normalize(std::string& s, bool&, std::size_t limit) const override { return BertNormalizer::lowercase(s, limit); }
};

class StripAccents final : public Normalizer {
 public:
  // Only removes characters.
  bool normalize(std::string& s, bool& anchored, std::size_t) const override {
    bool ascii = true;
    for (unsigned char b : s) ascii &= b < 0x80;
    if (ascii) return true;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t at = i;
      char32_t c = next_cp(s, i);
      if (!is_combining_mark(c)) {
        out.append(s, at, i - at);
      } else if (out.empty()) {
        anchored = false;
      }
    }
    s.swap(out);
    return true;
  }
};

// A normal form makes a character at most a few dozen bytes long, so the whole result is built
// before it is measured.
class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(NormalForm f) : form_(f) {}
  bool normalize(std::string& s, bool&, std::size_t limit) const override {
    s = normalize_form(s, form_);
    return s.size() <= limit;
  }

 private:
  NormalForm form_;
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  // Only removes characters.
  bool normalize(std::string& s, bool& anchored, std::size_t) const override {
    std::size_t begin = 0, end = s.size();
    if (left_) {
      while (begin < end) {
        std::size_t i = begin;
        if (!is_whitespace(next_cp(s, i))) break;
        begin = i;
      }
    }
    if (right_) {
      while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!is_whitespace(next_cp(s, i))) break;
        end = start;
      }
    }
    if (begin != 0) anchored = false;
    if (begin != 0 || end != s.size()) s = s.substr(begin, end - begin);
    return true;
  }

 private:
  bool left_, right_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string p) : prefix_(std::move(p)) {}
  bool normalize(std::string& s, bool&, std::size_t limit) const override {
    if (s.empty()) return true;
    if (s.size() > limit || prefix_.size() > limit - s.size()) return false;
    s.insert(0, prefix_);
    return true;
  }

 private:
  std::string prefix_;
};

class Replace final : public Normalizer {
 public:
  Replace(std::string literal, std::optional<Regex> regex, std::string content)
      : literal_(std::move(literal)), regex_(std::move(regex)), content_(std::move(content)) {}
  bool normalize(std::string& s, bool& anchored, std::size_t limit) const override {
    // The result is built as the matches are found, and checked against the limit as it grows: a
    // list of the matches first would take 16 bytes per match (per byte of a text where every
    // character matches) before the limit could be checked.
    std::string out;
    std::size_t pos = 0;
    bool matched = false, within = true, unanchors = false;
    auto replace = [&](std::size_t a, std::size_t b) {
      if (!matched) {
        matched = true;
        out.reserve(s.size());
        // The reference re-anchors a replacement of several characters (or of anything by
        // nothing) past the start of the text.
        unanchors = a == 0 && (content_.empty() || count_chars(std::string_view(s).substr(0, b)) > 1);
      }
      // out holds at most `limit` bytes and the replacement at most the whole description, so the
      // sum cannot wrap.
      within = out.size() + (a - pos) + content_.size() <= limit;
      if (!within) return false;
      out.append(s, pos, a - pos);
      out += content_;
      pos = b;
      return true;
    };
    if (regex_) {
      regex_->each_match(s, replace);
    } else {
      each_literal(s, literal_, replace);
    }
    if (!matched) return s.size() <= limit;
    if (!within || s.size() - pos > limit - out.size()) return false;
    out.append(s, pos, std::string::npos);
    s.swap(out);
    if (unanchors) anchored = false;
    return true;
  }

 private:
  std::string literal_;
  std::optional<Regex> regex_;
  std::string content_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  bool normalize(std::string& s, bool& anchored, std::size_t limit) const override {
    for (const auto& p : parts_) {
      if (!p->normalize(s, anchored, limit)) return false;
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

Result<std::string> base64_decode(std::string_view in) {
  std::array<int, 256> table;
  table.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(in[i]);
    if (ch == '=') break;
    int v = table[ch];
    if (v < 0) return unexpected(std::string("Precompiled: precompiled_charsmap is not valid base64"));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return unexpected(std::string("Precompiled: precompiled_charsmap is not valid base64"));
  }
  return out;
}

// The sentencepiece character map: a darts-clone double array whose leaf values are offsets into a
// blob of NUL-terminated replacement strings.
class Precompiled final : public Normalizer {
 public:
  static Result<std::unique_ptr<Normalizer>> create(std::string_view b64) {
    SELVARIN_TRY(std::string raw, base64_decode(b64));
    auto p = std::unique_ptr<Precompiled>(new Precompiled());
    if (raw.empty()) return std::unique_ptr<Normalizer>(std::move(p));
    if (raw.size() < 4) return unexpected(std::string("Precompiled: precompiled_charsmap is truncated"));
    std::uint32_t trie_size = 0;
    for (int k = 0; k < 4; ++k) trie_size |= static_cast<std::uint32_t>(static_cast<unsigned char>(raw[k])) << (8 * k);
    if (trie_size % 4 != 0 || trie_size > raw.size() - 4) {
      return unexpected(std::string("Precompiled: precompiled_charsmap has an invalid trie size"));
    }
    p->units_.resize(trie_size / 4);
    for (std::size_t u = 0; u < p->units_.size(); ++u) {
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(raw[4 + u * 4 + k])) << (8 * k);
      }
      p->units_[u] = v;
    }
    p->blob_ = raw.substr(4 + trie_size);
    // Every replacement string must be UTF-8 so the normalised text stays valid.
    std::size_t start = 0;
    while (start < p->blob_.size()) {
      std::size_t end = p->blob_.find('\0', start);
      if (end == std::string::npos) end = p->blob_.size();
      if (!valid_utf8(std::string_view(p->blob_).substr(start, end - start))) {
        return unexpected(std::string("Precompiled: a replacement in precompiled_charsmap is not UTF-8"));
      }
      start = end + 1;
    }
    return std::unique_ptr<Normalizer>(std::move(p));
  }

  // The reference keeps the start anchored whatever the map does to the first grapheme.
  bool normalize(std::string& s, bool&, std::size_t limit) const override {
    if (units_.empty() || s.empty()) return s.size() <= limit;
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t begin = 0;
    for (std::size_t end : grapheme_ends(s)) {
      std::string_view g(s.data() + begin, end - begin);
      begin = end;
      if (out.size() > limit) return false;
      if (g.size() < 6) {
        if (auto rep = transform(g)) {
          out += *rep;
          continue;
        }
      }
      std::size_t i = 0;
      while (i < g.size()) {
        std::size_t at = i;
        next_cp(g, i);
        std::string_view ch = g.substr(at, i - at);
        if (auto rep = transform(ch)) {
          out += *rep;
        } else {
          out += ch;
        }
      }
    }
    if (out.size() > limit) return false;
    s.swap(out);
    return true;
  }

 private:
  Precompiled() = default;

  // The replacement of the shortest key that is a prefix of `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    const std::size_t n = units_.size();
    std::size_t pos = 0;
    std::uint32_t unit = units_[0];
    pos ^= offset(unit);
    for (unsigned char b : chunk) {
      pos ^= b;
      if (pos >= n) return std::nullopt;
      unit = units_[pos];
      if (label(unit) != b) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= n) return std::nullopt;
      if (has_leaf(unit)) {
        std::size_t at = units_[pos] & 0x7FFFFFFFu;
        if (at > blob_.size()) return std::nullopt;
        std::size_t end = blob_.find('\0', at);
        if (end == std::string::npos) end = blob_.size();
        // The load checked each replacement from its start; a leaf that points into the middle of
        // a character would still cut one, so such a map entry is ignored.
        std::string_view rep = std::string_view(blob_).substr(at, end - at);
        if (!valid_utf8(rep)) return std::nullopt;
        return rep;
      }
    }
    return std::nullopt;
  }
  static std::uint32_t has_leaf(std::uint32_t u) { return (u >> 8) & 1u; }
  static std::uint32_t label(std::uint32_t u) { return u & (0x80000000u | 0xFFu); }
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

  std::vector<std::uint32_t> units_;
  std::string blob_;
};

}  // namespace

std::size_t normalized_size_limit(std::size_t input_size) {
  // Saturates instead of wrapping; no text is that long anyway.
  if (input_size > (SIZE_MAX - kNormalizedSlack) / kNormalizedGrowth) return SIZE_MAX;
  return kNormalizedGrowth * input_size + kNormalizedSlack;
}

std::string normalized_too_long(std::size_t limit) {
  return "normalizing would grow the text past " + std::to_string(limit) + " bytes (" +
         std::to_string(kNormalizedGrowth) + " times its size plus " + std::to_string(kNormalizedSlack) + " bytes)";
}

Result<std::unique_ptr<Normalizer>> build_normalizer(const json::Value& v) {
  if (!v.is_object()) return unexpected(std::string("normalizer: expected an object, found ") + json::kind_words(v));
  SELVARIN_TRY(std::string type, read_string(v, "type", "normalizer"));
  if (type == "BertNormalizer") {
    SELVARIN_TRY(bool clean, read_bool(v, "clean_text", true, "BertNormalizer"));
    SELVARIN_TRY(bool chinese, read_bool(v, "handle_chinese_chars", true, "BertNormalizer"));
    SELVARIN_TRY(bool lower, read_bool(v, "lowercase", true, "BertNormalizer"));
    bool strip = lower;  // accents follow lower-casing unless stated
    const json::Value* sa = v.get("strip_accents");
    if (sa && !sa->is_null()) {
      if (!sa->is_bool()) return unexpected(std::string("BertNormalizer: `strip_accents` must be a boolean or null"));
      strip = sa->as_bool();
    }
    return std::unique_ptr<Normalizer>(new BertNormalizer(clean, chinese, strip, lower));
  }
  if (type == "Lowercase") return std::unique_ptr<Normalizer>(new Lowercase());
  if (type == "StripAccents") return std::unique_ptr<Normalizer>(new StripAccents());
  if (type == "NFC") return std::unique_ptr<Normalizer>(new UnicodeForm(NormalForm::NFC));
  if (type == "NFD") return std::unique_ptr<Normalizer>(new UnicodeForm(NormalForm::NFD));
  if (type == "NFKC") return std::unique_ptr<Normalizer>(new UnicodeForm(NormalForm::NFKC));
  if (type == "NFKD") return std::unique_ptr<Normalizer>(new UnicodeForm(NormalForm::NFKD));
  if (type == "Strip") {
    SELVARIN_TRY(bool left, read_bool(v, "strip_left", true, "Strip"));
    SELVARIN_TRY(bool right, read_bool(v, "strip_right", true, "Strip"));
    return std::unique_ptr<Normalizer>(new Strip(left, right));
  }
  if (type == "Prepend") {
    SELVARIN_TRY(std::string p, read_string(v, "prepend", "Prepend"));
    return std::unique_ptr<Normalizer>(new Prepend(std::move(p)));
  }
  if (type == "Replace") {
    SELVARIN_TRY(std::string content, read_string(v, "content", "Replace"));
    const json::Value* pat = v.get("pattern");
    if (!pat || !pat->is_object() || pat->as_object().size() != 1) {
      return unexpected(std::string("Replace: `pattern` must be an object with a String or Regex member"));
    }
    if (const json::Value* lit = pat->get("String"); lit && lit->is_string()) {
      return std::unique_ptr<Normalizer>(new Replace(lit->as_string(), std::nullopt, std::move(content)));
    }
    if (const json::Value* re = pat->get("Regex"); re && re->is_string()) {
      auto compiled = Regex::compile(re->as_string());
      if (!compiled) return unexpected("Replace: " + compiled.error());
      return std::unique_ptr<Normalizer>(new Replace({}, std::move(*compiled), std::move(content)));
    }
    return unexpected(std::string("Replace: `pattern` must be an object with a String or Regex member"));
  }
  if (type == "Precompiled") {
    const json::Value* m = v.get("precompiled_charsmap");
    if (!m || m->is_null()) return Precompiled::create("");
    if (!m->is_string()) return unexpected(std::string("Precompiled: `precompiled_charsmap` must be a string"));
    return Precompiled::create(m->as_string());
  }
  if (type == "Sequence") {
    const json::Value* list = v.get("normalizers");
    if (!list || !list->is_array()) return unexpected(std::string("Sequence: `normalizers` must be an array"));
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const json::Value& item : list->as_array()) {
      SELVARIN_TRY(auto part, build_normalizer(item));
      parts.push_back(std::move(part));
    }
    return std::unique_ptr<Normalizer>(new Sequence(std::move(parts)));
  }
  return unexpected("unknown normalizer type `" + type + "`");
}

}  // namespace selvarin::tokenizer::detail
