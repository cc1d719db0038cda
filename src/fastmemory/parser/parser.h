// Topology text parser: functions, data, access, events, blocks and components named by inline
// entity tags such as "(Function charge_card)" become one Atf record per function (or per block /
// component in force when a paragraph names no function).
//
// A tag is "(" kind white-space+ name ")", the kind one of Component, Block, Function, Data,
// Access, Event (case-sensitive), the name one or more of [A-Za-z0-9_]. Two readings of "white
// space" exist: the topology parser takes the Unicode White_Space class, the entity-tag format of
// ingestion only ASCII white space (tab, LF, VT, FF, CR, space). Both patterns are compiled once per
// process on first use (PCRE2 with JIT) and then shared read-only.
//
// Thread safety: calls share only the read-only compiled patterns; any number may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ingest/atf_record.h"

namespace selvarin::fastmemory {

enum class TagKind : std::uint8_t { Component, Block, Function, Data, Access, Event };
enum class TagSpace : std::uint8_t { Ascii, Unicode };

// One tag found in a text: [begin, end) is the whole "(Kind name)" in bytes; `name` views the text.
struct EntityTag {
  TagKind kind;
  std::string_view name;
  std::size_t begin;
  std::size_t end;
};

// Tags of `text` left to right, without overlap. Ill-formed UTF-8 never matches inside a tag.
std::vector<EntityTag> find_entity_tags(std::string_view text, TagSpace space);
// True when at least one tag occurs in `text`.
bool has_entity_tag(std::string_view text, TagSpace space);

// Records in paragraph order and, within a paragraph, in function-tag order. Tag white space is
// the Unicode White_Space class. Never fails.
std::vector<ingest::Atf> parse_tagged_atfs(std::string_view text);

}  // namespace selvarin::fastmemory
