// TextEncoder: the six operations through which the model-input builder reaches a tokenizer.
//
// `encode` turns a text into token ids without any special tokens (the row builder places cls, sep
// and the option markers itself); a text the tokenizer cannot encode gives an empty list, never an
// error. The four ids and the mask text are fixed when the encoder is built.
//
// Thread safety: implementations are immutable after construction; every operation may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace selvarin::sequence {

class TextEncoder {
 public:
  virtual ~TextEncoder() = default;

  virtual std::vector<std::uint32_t> encode(std::string_view text) const = 0;
  virtual std::uint32_t cls_id() const = 0;
  virtual std::uint32_t sep_id() const = 0;
  virtual std::uint32_t mask_id() const = 0;
  virtual std::uint32_t pad_id() const = 0;
  // The text of the mask token; user text has every occurrence of it replaced before encoding.
  virtual std::string_view mask_token() const = 0;
};

}  // namespace selvarin::sequence
