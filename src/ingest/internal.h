// Helpers of the ATF text reader, shared between ingestion's own files and its tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/atf_record.h"

namespace selvarin::ingest {

// The record being read between two headings.
struct PendingAtf {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;  // normalised key, trimmed value
  std::vector<std::string> free_lines;
};

// Turns the pending record (if any) into an Atf, its links and its text in `out`; leaves none.
void finish_atf_record(std::optional<PendingAtf>& pending, ParsedDoc& out);
// Items of a list value: split at ',', ';', '|'; trimmed; brackets and quotes removed at the ends;
// kept only with an alphanumeric character; spaces (U+0020) replaced by '_'.
std::vector<std::string> split_list_items(std::string_view value);
// Removes { } [ ] ( ) ` ' " from both ends, as many as stand there. Views into `s`.
std::string_view trim_brackets_quotes(std::string_view s);

}  // namespace selvarin::ingest
