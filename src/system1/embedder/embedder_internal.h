// Internal: the two pure steps of `Embedder::embed`, exposed for the embedder's own tests.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace selvarin::embedder::internal {

inline constexpr std::size_t kBatchRows = 64;

// The batches of one call: text indices ordered by token count, ascending (equal counts keep their
// input order), cut into runs of `batch_rows` (the last may be shorter).
std::vector<std::vector<std::size_t>> plan_batches(std::span<const std::size_t> token_counts,
                                                   std::size_t batch_rows = kBatchRows);

// Mean pooling and normalisation of one row in 32-bit floats: `hidden` holds the row's positions as
// `positions` × H values (H = out.size()); the first `tokens` positions are the row's tokens. Writes
// mean / max(norm, 1e-12) with mean = sum / max(count, 1e-9), sums taken in position order and the
// squared norm in component order.
void pool_row(std::span<const float> hidden, std::size_t tokens, std::span<float> out);

}  // namespace selvarin::embedder::internal
