// Text operations: the one tokenisation shared by ingestion, indexing, querying and density.
//
// Everything that turns text into terms goes through these functions, so the index and the query
// always agree on where a word is cut, how it is lower-cased, which one-character tokens survive
// and how a suffix is stripped. All functions take UTF-8 views and return owned results (or views
// into their argument). Malformed UTF-8 never reads out of bounds: each ill-formed sequence (its
// maximal subpart, core's one policy) counts as one character of no class (so it separates words
// and is never a token); pieces cut out of the input (sentences, trigrams, the rest of a
// capitalised word) keep such bytes as they were, while the lower-casing functions replace each
// such sequence by one U+FFFD.
//
// Thread safety: every function is pure (no state, no locks) and may run on any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace selvarin::text {

// ---- Character classes of one code point ----------------------------------------------------

// ASCII letter or digit, Alphabetic, or general category Nd, Nl, No.
bool is_alphanumeric(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// The Unicode White_Space property (core's, the one table of the project).
using ::selvarin::is_white_space;
// Thai, Hiragana/Katakana, CJK Ext. A, CJK Unified, CJK Compatibility, U+20000..U+2FA1F.
bool is_ideographic(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// ---- String helpers -------------------------------------------------------------------------

// True when some character of `s` is alphanumeric (the class above).
bool contains_alphanumeric(std::string_view s);
// Removes Unicode White_Space from both ends; the result views into `s` (core's).
using ::selvarin::trim_white_space;
// The items of a ','-separated list (the access and events members of a record): every piece
// trimmed of Unicode White_Space, empty pieces dropped. The views point into `list`.
std::vector<std::string_view> comma_items(std::string_view list);
// Full Unicode lower-case mapping of the whole string (final sigma applies: "ΣΟΦΟΣ" → "σοφος").
std::string to_lower_full(std::string_view s);
// Cuts after every line feed; each line loses its line feed and one carriage return before it;
// a final piece without a line feed is a line too; a final line feed gives no empty last line.
// The views point into `s`.
std::vector<std::string_view> split_lines(std::string_view s);
// Splits at every "\n\n", left to right without overlap; every piece, empty ones included.
std::vector<std::string_view> split_paragraphs(std::string_view s);

// ---- The operations --------------------------------------------------------------------------

// Words (lower-cased, cut at case and ASCII-digit boundaries) and ideograph runs (single
// characters, or their overlapping two-character windows), in text order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// Light English suffix stripper over the lower-cased word (13 ordered rules, exception words,
// final "e" dropped from results longer than 4 bytes). Non-ASCII and short words only lower-case.
std::string stem(std::string_view word);

// The distinct 3-code-point windows of "#" + word + "#" ({"##"} for the empty word). The set has
// no defined order; the vector is sorted and free of repeats only so that results compare simply.
std::vector<std::string> char_trigrams(std::string_view word);

// Sentences in text order, trimmed, each holding at least one alphanumeric character.
std::vector<std::string> split_sentences(std::string_view text);

// Full upper-case mapping of the first character, rest unchanged ("ßig" → "SSig").
std::string capitalize_first(std::string_view word);

// The 100 stop words, in table order.
extern const std::array<std::string_view, 100> STOPWORDS;
// Exact (case-sensitive) membership in STOPWORDS.
bool is_stopword(std::string_view token);

// Drops stop words and one-character tokens other than ASCII digits and ideographs.
std::vector<std::string> filter_stopwords(std::vector<std::string> tokens);

}  // namespace selvarin::text
