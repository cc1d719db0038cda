// Ingestion: document formats and per-document parsing of ATF records (declared in atf_record.h).
//
// An `Atf` is the unit of the memory: one function of a described system, or one passage of prose.
// `parse_document` turns one document (text, format, source name) into a `ParsedDoc`: records with
// unique ids in first-appearance order, links (source ATF id, target name) and body texts by id.
// The format parsers it chooses between are declared here too, as are the JSON form of a record
// (`read_atf` / `write_atf`) and the reader of a document format (`read_format`).
//
// Thread safety: all functions are free of shared mutable state and may run on any number of
// threads at once; the entity-tag pattern is compiled once per process on first use and then
// read concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ingest/atf_record.h"

namespace selvarin::json {
class Value;
template <class T>
class Record;
}  // namespace selvarin::json

namespace selvarin::ingest {

// The format of an ingested document; JSON names "auto", "atf", "entity_tags", "text".
enum class Format : std::uint8_t { Auto = 0, Atf = 1, EntityTags = 2, Text = 3 };

// The JSON name of a format.
std::string_view format_name(Format f);

// One document handed to ingestion. Owns its texts so it can outlive the call's arguments.
struct IngestDocument {
  std::string text;
  Format format = Format::Auto;
  std::string source = "doc";
};

// ---- JSON forms -------------------------------------------------------------------------------

// A JSON string, or an object with exactly one member whose value is null, naming a format.
// Errors carry the JSON reader's message (the caller wraps it as a JSON error).
Result<Format> read_format(const json::Value& v);

// The record as an object with the seven members in order.
json::Value write_atf(const Atf& atf);
// Reads the object form (members in any order, unknown members skipped) or the 7-element array
// form. Errors: "invalid type: {}, expected struct Atf" / "a string" / "a sequence",
// "invalid length {}, expected struct Atf with 7 elements" / "fewer elements in array",
// "missing field `{}`", "duplicate field `{}`" (as CoreError::json).
Result<Atf> read_atf(const json::Value& v);
// The record description behind read_atf, for readers that hold Atf records in text or nest them.
const json::Record<Atf>& atf_record();

// ---- Parsing ----------------------------------------------------------------------------------

// Parses one document by its format ("auto" detects ATF sections, entity-tagged paragraphs,
// heading paths and plain paragraphs), falls back to plain-text passages when a non-"text" format
// yields no record from a text with an alphanumeric character, and merges records of equal id.
// Never fails.
ParsedDoc parse_document(std::string_view text, Format format, std::string_view source);
inline ParsedDoc parse_document(const IngestDocument& doc) {
  return parse_document(doc.text, doc.format, doc.source);
}

// The bound on the texts an entity-tagged document may produce: kEntityTagGrowthFactor times its
// size plus kEntityTagGrowthAllowance bytes. Real documents stay far below it (a paragraph would
// have to name the same functions sixteen times over); a document past it is refused.
inline constexpr std::uint64_t kEntityTagGrowthFactor = 16;
inline constexpr std::uint64_t kEntityTagGrowthAllowance = std::uint64_t{1} << 20;
std::uint64_t entity_tag_text_limit(std::size_t document_bytes);

// `parse_document` for ingestion: the same records, or InvalidInput, decided before the memory is
// spent, when the document's entity tags would take its texts past `entity_tag_text_limit`.
Result<ParsedDoc> read_document(const IngestDocument& doc);

// Folds records of equal id into the first one (data connections, access and events united and
// sorted; logic filled when empty), keeping first-appearance order. Records seen once are unchanged.
std::vector<Atf> merge_equal_ids(std::vector<Atf> atfs);

// ---- ATF text format --------------------------------------------------------------------------

// Reads Markdown-like records: "# ... [ID: x]" headings, "**Key:** value" fields, free lines.
ParsedDoc parse_atf_text(std::string_view text);
// True when some character has the Unicode Alphabetic or Numeric property.
bool has_alphanumeric(std::string_view s);

// ---- Plain-text passages ----------------------------------------------------------------------

// Prose → passages of at most 3 sentences / 480 bytes, one "Passage" record each, with ids
// "<title>_<8 hex digits of FNV-1a>" and capitalised keywords as data connections.
ParsedDoc parse_plain_text(std::string_view text, std::string_view source);

// ---- Entity-tag format ------------------------------------------------------------------------

// Records of the topology parser over the whole text, plus per-paragraph texts for the functions
// (or the block / component in force) that each paragraph names.
ParsedDoc parse_entity_tags(std::string_view text);
// The same, or InvalidInput when the texts would hold more than `max_text_bytes` bytes.
Result<ParsedDoc> parse_entity_tags(std::string_view text, std::uint64_t max_text_bytes);
// True when the process-wide entity-tag pattern (ASCII white space) matches somewhere in `s`.
bool has_entity_tag(std::string_view s);

}  // namespace selvarin::ingest
