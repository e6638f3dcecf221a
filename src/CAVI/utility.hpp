// The key grammar: names joined by "_", split at every "_" with empty pieces
// counted. The key utilities themselves are methods of CAVI (cavi.hpp),
// implemented in utility.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// Cuts `key` at every "_" into exactly N parts (empty pieces count: a leading,
// trailing or doubled "_" makes an empty part; the empty key is one empty
// part). Returns none when the key has fewer or more pieces.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> split_exact(std::string_view key) noexcept {
  std::array<std::string_view, N> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const std::size_t cut = key.find('_', start);
    if (cut == std::string_view::npos) return std::nullopt;
    parts[i] = key.substr(start, cut - start);
    start = cut + 1;
  }
  const std::string_view last = key.substr(start);
  if (last.find('_') != std::string_view::npos) return std::nullopt;
  parts[N - 1] = last;
  return parts;
}

// Names joined by "_", none before the first or after the last.
std::string join_key(std::initializer_list<std::string_view> names);

}  // namespace velkora
