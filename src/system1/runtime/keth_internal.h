// Internal pieces of the keth model's forward pass, exposed for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "system1/runtime/keth_model.h"
#include "system1/runtime/session.h"

namespace selvarin::runtime::detail {

// Row indices sorted by id count (stable), cut into consecutive batches of `rows_per_pass` (≥ 1).
std::vector<std::vector<std::size_t>> plan_batches(std::span<const sequence::KethInput* const> rows,
                                                   std::uint64_t rows_per_pass);

// The five input tensors of one batch, row-major, rows in batch order.
struct BatchInputs {
  std::int64_t batch = 0;    // B
  std::int64_t length = 0;   // L, the longest ids
  std::int64_t markers = 1;  // M, at least 1
  std::vector<std::int64_t> input_ids;       // B × L, padded with pad_id
  std::vector<std::int64_t> attention_mask;  // B × L
  std::vector<std::int64_t> marker_pos;      // B × M, padded with 0
  std::vector<std::uint8_t> marker_mask;     // B × M
  std::vector<std::int64_t> qtype;           // B
};

BatchInputs build_batch_inputs(std::span<const sequence::KethInput* const> rows,
                               std::span<const std::size_t> batch, std::uint32_t pad_id);

// Reads the outputs of one batch; a tensor too small for the batch, a missing dimension or an
// act head of width 0 is a broken export (Model error) and nothing is read out of bounds.
Result<std::vector<KethOutput>> read_batch_outputs(std::span<const sequence::KethInput* const> rows,
                                                   std::span<const std::size_t> batch,
                                                   const BatchInputs& inputs, const OutputTensor& logits,
                                                   const OutputTensor& act_logits,
                                                   const OutputTensor* pooled);

// "{kind}:{bucket}" with the buckets "2", "3-5", "6-10", "11+".
std::string temperature_key(sequence::QuestionKind kind, std::size_t n);

}  // namespace selvarin::runtime::detail
