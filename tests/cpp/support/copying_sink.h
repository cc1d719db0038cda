// A reply sink for the allocation sweeps: it copies the reply into memory of its own, as the
// binding makes the reply's str, so the sweeps also fail the call's last allocation, which comes
// after the engine's own and before the call changes anything.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reply_sink.h"

namespace selvarin::test_support {

class CopyingSink final : public engine::ReplySink {
 public:
  bool take(std::string_view reply) override {
    ++takes;
    try {
      copy.assign(reply.begin(), reply.end());  // always allocates: the vector starts empty
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  std::string text() const { return std::string(copy.begin(), copy.end()); }

  std::vector<char> copy;
  int takes = 0;
};

}  // namespace selvarin::test_support
