// The one operation the memory needs of a sentence embedder, apart from the store so that an
// embedder implements it without linking the memory: a header-only target of its own
// (`selvarin_memory_embedding`).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace selvarin::memory {

// One unit-length vector per text, in input order. Implementations must be callable from any
// thread.
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const = 0;
};

}  // namespace selvarin::memory
