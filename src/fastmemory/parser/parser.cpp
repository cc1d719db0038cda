// Topology text parser and the entity-tag patterns it shares with ingestion.
//
// The tag pattern is a constant, so each of its two readings (ASCII and Unicode white space) is
// compiled once per process behind a function-local static (a one-time initialisation that later
// threads wait for) and then matched concurrently; match data is per call. The white-space
// classes are written out rather than taken from "\s", whose Unicode reading differs between
// PCRE2 versions (some leave out U+0085). PCRE2_MATCH_INVALID_UTF lets ill-formed input be
// searched safely: invalid bytes simply never match.
//
// parse_tagged_atfs walks the paragraphs ("\n\n"-separated) carrying the last block and component
// across paragraphs; a paragraph's targets are its functions, else the block, else the component.

#include "fastmemory/parser/parser.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "text/text.h"

namespace selvarin::fastmemory {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

constexpr std::string_view kAsciiPattern =
    R"(\((Component|Block|Function|Data|Access|Event)[\x{09}-\x{0D}\x{20}]+([A-Za-z0-9_]+)\))";
constexpr std::string_view kUnicodePattern =
    R"(\((Component|Block|Function|Data|Access|Event))"
    R"([\x{09}-\x{0D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]+)"
    R"(([A-Za-z0-9_]+)\))";

CodePtr compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) throw InvariantError("entity-tag pattern does not compile");
  // Without JIT support the interpreter runs the same pattern; nothing observable changes.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return CodePtr(code);
}

// The process-wide compiled pattern of ingestion's entity tags (ASCII white space).
const pcre2_code* entity_tag_regex() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const pcre2_code* const code = compile(kAsciiPattern).release();
  return code;
}

// The topology parser's reading of the same pattern (Unicode White_Space).
const pcre2_code* topology_tag_regex() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const pcre2_code* const code = compile(kUnicodePattern).release();
  return code;
}

const pcre2_code* pattern_for(TagSpace space) {
  return space == TagSpace::Ascii ? entity_tag_regex() : topology_tag_regex();
}

TagKind kind_of(std::string_view k) {
  switch (k[0]) {
    case 'C': return TagKind::Component;
    case 'B': return TagKind::Block;
    case 'F': return TagKind::Function;
    case 'D': return TagKind::Data;
    case 'A': return TagKind::Access;
    default: return TagKind::Event;
  }
}

// Calls `fn(tag)` for each tag left to right; stops early when `fn` returns false.
template <class Fn>
void scan_tags(std::string_view text, TagSpace space, Fn&& fn) {
  const pcre2_code* code = pattern_for(space);
  MatchDataPtr md(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) throw InvariantError("out of memory for regex match data");
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  while (start < text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), start, 0, md.get(), nullptr);
    if (rc < 3) return;  // no match (or a matching error): no further tags
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    EntityTag tag{kind_of(text.substr(ov[2], ov[3] - ov[2])), text.substr(ov[4], ov[5] - ov[4]),
                  ov[0], ov[1]};
    if (!fn(tag)) return;
    start = ov[1];  // a tag is never empty, so the search always moves on
  }
}

}  // namespace

std::vector<EntityTag> find_entity_tags(std::string_view text, TagSpace space) {
  std::vector<EntityTag> tags;
  scan_tags(text, space, [&](const EntityTag& t) {
    tags.push_back(t);
    return true;
  });
  return tags;
}

bool has_entity_tag(std::string_view text, TagSpace space) {
  bool found = false;
  scan_tags(text, space, [&](const EntityTag&) {
    found = true;
    return false;
  });
  return found;
}

std::vector<ingest::Atf> parse_tagged_atfs(std::string_view text) {
  std::vector<ingest::Atf> out;
  std::string block, component;
  std::vector<std::string_view> functions, data, access, events;
  for (std::string_view paragraph : text::split_paragraphs(text)) {
    functions.clear();
    data.clear();
    access.clear();
    events.clear();
    scan_tags(paragraph, TagSpace::Unicode, [&](const EntityTag& t) {
      switch (t.kind) {
        case TagKind::Function: functions.push_back(t.name); break;
        case TagKind::Data: data.push_back(t.name); break;
        case TagKind::Access: access.push_back(t.name); break;
        case TagKind::Event: events.push_back(t.name); break;
        case TagKind::Block: block.assign(t.name); break;
        case TagKind::Component: component.assign(t.name); break;
      }
      return true;
    });

    auto join = [](const std::vector<std::string_view>& items) {
      std::string s;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s.push_back(',');
        s.append(items[i]);
      }
      return s;
    };
    auto make = [&](std::string_view target) {
      ingest::Atf atf;
      atf.id.assign(target);
      atf.action = "Dynamic Parse";
      atf.data_connections.assign(data.begin(), data.end());
      if (!component.empty() && component != target) atf.data_connections.push_back(component);
      if (!block.empty() && block != target) atf.data_connections.push_back(block);
      atf.access = join(access);
      atf.events = join(events);
      out.push_back(std::move(atf));
    };

    if (!functions.empty()) {
      for (std::string_view f : functions) make(f);
    } else if (!block.empty()) {
      make(block);
    } else if (!component.empty()) {
      make(component);
    }
  }
  return out;
}

}  // namespace selvarin::fastmemory
