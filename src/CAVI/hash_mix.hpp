// The engine's one hash mixer, shared by its hash tables (KeyMap, the subset
// join's set tables, the key finders' index) so that each spreads its keys
// the same way.
//
// Cost: two shifts and one multiplication per call. Thread-safety: pure
// functions and constants.
#pragma once

#include <cstdint>

namespace velkora {

// Spreads the input bits over the whole word (the first half of the 64-bit
// MurmurHash3 finalizer), so that the low bits can pick a slot and the high
// bits serve as a tag. A bijection: distinct inputs give distinct outputs.
inline std::uint64_t mix_hash(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Hashes a short sequence of numbers: folds its elements into `seed` as
// h = h * kHashFold + element, then mixes the word once.
inline constexpr std::uint64_t kHashFold = 0x9E3779B97F4A7C15ULL;
template <class Ids>
inline std::uint64_t hash_ids(std::uint64_t seed, const Ids& ids) noexcept {
  for (const auto id : ids) seed = seed * kHashFold + id;
  return mix_hash(seed);
}

}  // namespace velkora
