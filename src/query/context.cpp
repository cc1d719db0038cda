// Memory context text.
//
// The text is assembled line by line under a byte budget: a line is appended only when the bytes
// already written plus the whole line stay within the budget, so no line is ever shortened and a
// multi-byte label costs its UTF-8 length. Hit lines come first, in result order, and the first
// hit line that does not fit ends them (a later, shorter hit is not tried, which keeps the hits a
// prefix of the ranking). Block lines follow under the same rule, whether or not the hit lines
// stopped early, each naming the labels of the first eight listed members the graph knows.
#include "query/context.h"

#include <optional>

namespace selvarin::query {
namespace {

constexpr std::size_t kBlockLabels = 8;

// Appends `line` when it fits whole; returns whether it did.
bool append_within(std::string& text, const std::string& line, std::uint64_t max_chars) {
  // Compared without adding, so even the largest budget cannot overflow the sum.
  if (line.size() > max_chars || text.size() > max_chars - line.size()) return false;
  text += line;
  return true;
}

}  // namespace

std::vector<std::string> member_labels(const Graph& graph, std::span<const std::string> member_ids, std::size_t n) {
  std::vector<std::string> labels;
  for (const std::string& id : member_ids) {
    if (labels.size() >= n) break;
    const std::optional<NodeIndex> node = graph.find(id);
    if (!node || *node >= graph.nodes.size()) continue;
    labels.push_back(graph.nodes[*node].label);
  }
  return labels;
}

ContextResult build_context(const Graph& graph, const TermIndex& index, std::string_view query_text, std::size_t k,
                            std::uint64_t max_chars, const DenseQuery* dense) {
  ContextResult out{std::string(), run_query(graph, index, query_text, k, dense)};
  if (out.result.handoff) return out;

  std::string line;
  for (const Hit& hit : out.result.hits) {
    line.clear();
    line.append("- ").append(hit.label);
    if (!hit.text.empty()) line.append(": ").append(hit.text);
    line.push_back('\n');
    if (!append_within(out.text, line, max_chars)) break;
  }

  for (const BlockContext& block : out.result.blocks) {
    line.clear();
    line.append("[").append(block.name).append("] related: ");
    const std::vector<std::string> labels = member_labels(graph, block.members, kBlockLabels);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) line.append(", ");
      line.append(labels[i]);
    }
    line.push_back('\n');
    if (!append_within(out.text, line, max_chars)) break;
  }
  return out;
}

}  // namespace selvarin::query
