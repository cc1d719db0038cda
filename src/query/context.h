// The memory context text: a query's answer rendered as short plain text for a prompt.
//
// Contract: `build_context` runs the staged query and renders one line per hit ("- label: text" or
// "- label") and then one line per touched block ("[name] related: label, label, ..."), each line
// appended only when it fits whole in the byte budget; the first line that does not fit ends its
// section (hit lines, then block lines, which are tried even when the hit lines stopped early).
// Lines are never cut, so the text never exceeds the budget and, when not empty, ends with a line
// feed. A result that hands off gives the empty text. The query result is returned unchanged.
//
// Thread safety: reads only; any number of calls may run at once on one graph and index (the
// caller holds the store's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "index/term_index.h"
#include "query/query.h"
#include "query/records.h"

namespace selvarin::query {

// What `build_context` returns: the rendered text (possibly empty) and the query's result.
struct ContextResult {
  std::string text;
  QueryResult result;
};

// Runs the query (k = 0 acts as 1; `dense` null for no dense side) and renders its text within
// `max_chars` bytes of UTF-8.
ContextResult build_context(const Graph& graph, const TermIndex& index, std::string_view query_text, std::size_t k,
                            std::uint64_t max_chars, const DenseQuery* dense = nullptr);

// The labels of the first `n` ids of `member_ids` that the graph knows, in order; unknown ids are
// passed over.
std::vector<std::string> member_labels(const Graph& graph, std::span<const std::string> member_ids, std::size_t n);

}  // namespace selvarin::query
