// The engine's one hash mixer, shared by its hash tables so that every table
// spreads its keys the same well-tested way.
//
// Cost: a few shifts and two multiplications per call. Thread-safety: a pure
// function.
#pragma once

#include <cstdint>

namespace velkora {

// Spreads every input bit over the whole word (the 64-bit finalizer of
// MurmurHash3), so that the low bits can pick a slot and the high bits serve
// as a tag. A bijection: distinct inputs give distinct outputs. To hash a
// sequence, feed each element in as mix_hash(h ^ element).
inline std::uint64_t mix_hash(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace velkora
