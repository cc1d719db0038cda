// Hashing of text that comes from outside the process (JSON keys, configuration and snapshot
// texts, document ids, vocabularies).
//
// A fixed hash function lets anyone who knows it choose many keys with one hash, so that every
// insert into a table probes past all the earlier ones (seconds of work from a few megabytes of
// arguments). SipHash-1-3 under a key drawn at random once per process makes such keys
// unpredictable. Hash values therefore differ between processes: nothing a caller sees may
// depend on them, and no order that reaches a caller may come from iterating a hashed table.
//
// Thread safety: plain functions; the process key is drawn once, on first use, thread-safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace selvarin {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash with `c` compression and `d` finalisation rounds of `s` under `key`.
std::uint64_t siphash(std::string_view s, HashKey key, int c, int d) noexcept;

// The key of this process: random, drawn once.
HashKey process_hash_key() noexcept;

// SipHash-1-3 of `s` under the process key.
std::uint64_t string_hash(std::string_view s) noexcept;

// Transparent hasher for std::unordered_map/set keyed by std::string or std::string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(string_hash(s)); }
};

}  // namespace selvarin
