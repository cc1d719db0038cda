// Plain-text passages.
//
// Prose is cut into paragraphs at "\n\n", each paragraph into sentences, and consecutive sentences
// are grouped into passages of at most three sentences whose byte lengths add up to at most 480
// (a single longer sentence is never cut; a passage never spans paragraphs). Each passage becomes
// one "Passage" record with the id "<title>_<hash>", the hash being the low 32 bits of the 64-bit
// FNV-1a hash of its bytes (computable in 32 bits because the low bits of the product depend only
// on the low bits of its factors), and its capitalised, stop-word-free keywords as data
// connections.

#include <algorithm>
#include <cstdint>
#include <string>

#include "ingest/atf.h"
#include "text/text.h"

namespace selvarin::ingest {

namespace {

constexpr std::size_t kMaxSentences = 3;
constexpr std::size_t kMaxPassageBytes = 480;

std::uint32_t passage_hash(std::string_view s) {
  std::uint32_t h = 0x84222325u;  // low 32 bits of the FNV-1a 64-bit offset basis
  for (unsigned char b : s) {
    h ^= b;
    h *= 0x1B3u;  // low 32 bits of the FNV-1a 64-bit prime
  }
  return h;
}

std::string hex8(std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    v >>= 4;
  }
  return s;
}

std::string title_of(std::string_view source) {
  std::string title;
  for (const auto& t : text::tokenize(source)) {
    if (!title.empty()) title.push_back('_');
    title.append(t);
  }
  // A token is never empty, so an empty join means there were no tokens.
  return title.empty() ? std::string("doc") : title;
}

void add_passage(std::string passage, const std::string& title, ParsedDoc& out) {
  Atf atf;
  atf.id = title + "_" + hex8(passage_hash(passage));
  atf.action = "Passage";
  std::vector<std::string> keywords = text::filter_stopwords(text::tokenize(passage));
  for (auto& k : keywords) k = text::capitalize_first(k);
  std::sort(keywords.begin(), keywords.end());
  keywords.erase(std::unique(keywords.begin(), keywords.end()), keywords.end());
  atf.data_connections = std::move(keywords);
  out.texts.insert_or_assign(atf.id, std::move(passage));
  out.atfs.push_back(std::move(atf));
}

}  // namespace

ParsedDoc parse_plain_text(std::string_view input, std::string_view source) {
  ParsedDoc out;
  const std::string title = title_of(source);
  std::vector<std::string> group;
  std::size_t sum = 0;
  auto close = [&] {
    std::string passage;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i > 0) passage.push_back(' ');
      passage.append(group[i]);
    }
    add_passage(std::move(passage), title, out);
    group.clear();
    sum = 0;
  };
  for (std::string_view paragraph : text::split_paragraphs(input)) {
    for (std::string& s : text::split_sentences(paragraph)) {
      if (!group.empty() && (group.size() >= kMaxSentences || sum + s.size() > kMaxPassageBytes)) close();
      sum += s.size();
      group.push_back(std::move(s));
    }
    if (!group.empty()) close();
  }
  return out;
}

}  // namespace selvarin::ingest
