// Character classes, case mapping, normal forms and grapheme clusters for the tokenizer.
//
// The classes follow the definitions the reference tokenizers use (Unicode White_Space, general
// categories, Alphabetic); ASCII is answered from small tables so the common case never reaches ICU.
//
// The reference answers some questions from older Unicode tables than our ICU: punctuation, the
// control/format class and BERT's non-spacing marks as of Unicode 8.0, combining marks as of 9.0,
// and the decompositions of the normal forms as of 11.0. Characters assigned later are treated as the reference treats them
// (no punctuation, no mark, no decomposition), and the few characters whose category changed since
// are listed explicitly, so the encodings stay identical.
#include "system1/tokenizer/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uniset.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>
#include <new>

#include "core/error.h"

namespace selvarin::tokenizer::detail {

namespace {

inline std::uint32_t category_mask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

// True when `c` was assigned in Unicode major.minor or earlier.
bool assigned_by(char32_t c, int major, int minor) {
  UVersionInfo v;
  u_charAge(static_cast<UChar32>(c), v);
  if (v[0] == 0) return false;  // unassigned
  return v[0] < major || (v[0] == major && v[1] <= minor);
}

}  // namespace

bool is_whitespace_non_ascii(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_numeric_non_ascii(char32_t c) { return (category_mask(c) & U_GC_N_MASK) != 0; }

bool is_letter_non_ascii(char32_t c) { return (category_mask(c) & U_GC_L_MASK) != 0; }

bool is_bert_mark(char32_t c) {
  if (c < 0x300) return false;
  // Category changes since Unicode 8.0: a Hanunoo sign was non-spacing then; two Mongolian letters,
  // a Javanese vowel sign and a Sharada sign were not.
  if (c == 0x1734) return true;
  if (c == 0x1885 || c == 0x1886 || c == 0xA9BD || c == 0x111C9) return false;
  return (category_mask(c) & U_GC_MN_MASK) != 0 && assigned_by(c, 8, 0);
}

bool is_combining_mark(char32_t c) {
  if (c < 0x300) return false;
  // Vedic signs that were marks in Unicode 9.0 (letters now) and a Sharada sign that was punctuation.
  if (c == 0x1CF2 || c == 0x1CF3) return true;
  if (c == 0x111C9) return false;
  return (category_mask(c) & U_GC_M_MASK) != 0 && assigned_by(c, 9, 0);
}

bool is_bert_punctuation_non_ascii(char32_t c) {
  // Punctuation in Unicode 8.0 that has since become a symbol or a mark.
  if (c == 0x166D || c == 0x111C9) return true;
  return (category_mask(c) & U_GC_P_MASK) != 0 && assigned_by(c, 8, 0);
}

bool is_bert_control_non_ascii(char32_t c) {
  return (category_mask(c) & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK)) != 0 && assigned_by(c, 8, 0);
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_word_char_non_ascii(char32_t c) {
  const std::uint32_t m = category_mask(c);
  if (m & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // The only unconditional lower-case mapping to more than one character.
  if (c == 0x130) {
    out += "i\xCC\x87";
    return;
  }
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

namespace {

// ICU reports running out of memory as a status like any other failure; it is std::bad_alloc here,
// and every other failure of these fixed calls a broken invariant.
void check_icu(UErrorCode status, const char* what) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status)) throw InvariantError(what);
}

// The four normal forms restricted to characters of Unicode 11.0; later characters pass unchanged.
struct FilteredForms {
  icu::UnicodeSet set;
  std::unique_ptr<icu::FilteredNormalizer2> forms[4];
  FilteredForms() {
    UErrorCode status = U_ZERO_ERROR;
    set.applyPattern(icu::UnicodeString(u"[:age=11.0:]"), status);
    check_icu(status, "tokenizer: ICU age set unavailable");
    set.freeze();
    const icu::Normalizer2* base[4] = {
        icu::Normalizer2::getNFCInstance(status), icu::Normalizer2::getNFDInstance(status),
        icu::Normalizer2::getNFKCInstance(status), icu::Normalizer2::getNFKDInstance(status)};
    check_icu(status, "tokenizer: ICU normaliser unavailable");
    for (int k = 0; k < 4; ++k) forms[k] = std::make_unique<icu::FilteredNormalizer2>(*base[k], set);
  }
};

const icu::Normalizer2* filtered_normalizer(NormalForm form) {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const FilteredForms& forms = *new FilteredForms;
  return forms.forms[static_cast<int>(form)].get();
}

}  // namespace

std::string normalize_form(std::string_view s, NormalForm form) {
  bool ascii = true;
  for (unsigned char b : s) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(s);  // ASCII is invariant under every normal form
  const icu::Normalizer2* n = filtered_normalizer(form);
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  check_icu(status, "tokenizer: ICU normalisation failed");
  return out;
}

std::vector<std::size_t> grapheme_ends(std::string_view s) {
  std::vector<std::size_t> ends;
  if (s.empty()) return ends;
  // ICU iterators are not safe to share, and building one from the rules per call would dominate
  // the cost of short texts: each call clones one made once for the process (cloning only reads
  // it), and the clone is its own. The prototype is never destroyed: calls may still run on other
  // threads while static objects are torn down at exit.
  static const icu::BreakIterator* const prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    check_icu(status, "tokenizer: ICU grapheme iterator unavailable");
    if (!made) throw std::bad_alloc();
    return made.release();
  }();
  const std::unique_ptr<icu::BreakIterator> iter(prototype->clone());
  if (!iter) throw std::bad_alloc();
  struct Text {
    UText ut = UTEXT_INITIALIZER;
    ~Text() { utext_close(&ut); }  // the iterator keeps only a shallow clone of it
  } text;
  UErrorCode status = U_ZERO_ERROR;
  utext_openUTF8(&text.ut, s.data(), static_cast<int64_t>(s.size()), &status);
  check_icu(status, "tokenizer: ICU text setup failed");
  iter->setText(&text.ut, status);
  check_icu(status, "tokenizer: ICU text setup failed");
  for (int32_t pos = iter->next(); pos != icu::BreakIterator::DONE; pos = iter->next()) {
    ends.push_back(static_cast<std::size_t>(pos));
  }
  if (ends.empty() || ends.back() != s.size()) ends.push_back(s.size());
  return ends;
}

}  // namespace selvarin::tokenizer::detail
