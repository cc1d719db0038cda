/*
 * Lists the seven DensityPolicy members for the JSON record reader in member order, and that order
 * fixes both the names accepted in an object and the element positions of the array form.
 * field_index and read both go through this single record, so a member added to the struct but not
 * listed here can be neither named nor read.
 */
#include "density/policy.h"

namespace selvarin::density {

const json::Record<DensityPolicy>& DensityPolicy::record() {
  using P = DensityPolicy;
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const json::Record<P>& rec = *new json::Record<P>("DensityPolicy", {
      json::field("min_links_per_function", &P::min_links_per_function),
      json::field("max_isolated_functions", &P::max_isolated_functions),
      json::field("min_probe_recall", &P::min_probe_recall),
      json::field("probe_k", &P::probe_k),
      json::field("max_probes", &P::max_probes),
      json::field("max_rounds", &P::max_rounds),
      json::field("max_concept_df_ratio", &P::max_concept_df_ratio),
  });
  return rec;
}

std::optional<std::size_t> DensityPolicy::field_index(std::string_view name) {
  return record().field_index(name);
}

json::Result<DensityPolicy> DensityPolicy::read(json::Source& src) {
  DensityPolicy p;
  // A failed read returns the reader's error, and the partly filled policy is discarded.
  if (json::Outcome r = json::read_record(src, p, record()); !r) return Unexpected{std::move(r).error()};
  return p;
}

}  // namespace selvarin::density
