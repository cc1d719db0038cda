// The dense side is not available in this build yet: nothing constructs a DenseQuery, so reaching
// these functions means a caller broke that assumption. Fail loudly instead of silently ignoring
// the embedding.
#include "query/dense.h"

#include "core/error.h"

namespace selvarin::query {

DenseOutcome apply_dense_side(const Graph&, std::vector<ScoredNode>&, QueryStage&, const DenseQuery&) {
  throw InvariantError("dense query side is not available");
}

std::optional<float> top_hit_similarity(const DenseQuery&, NodeIndex) {
  throw InvariantError("dense query side is not available");
}

}  // namespace selvarin::query
