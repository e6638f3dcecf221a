// PatternScanner: finds every one of many byte patterns in a text in one
// pass over the text (an Aho-Corasick automaton over bytes). The x and y
// collectors use it to find, for every guide, the data keys containing it.
//
// Cost: building is linear in the total pattern bytes (times the number of
// byte classes for the dense table, which is capped at kMaxDenseCells
// transitions); a scan costs one table look-up per text byte, or a walk of
// the sorted children and failure links when the table would be too large,
// plus one call per match.
//
// Thread-safety: immutable once built; scan may run on many threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velkora {

// Finds every non-empty pattern occurring in a text, in one pass over its
// bytes. The trie keeps its children sorted per node, with failure links.
// When it fits in kMaxDenseCells transitions, the whole automaton is also
// laid out as a table over byte classes (one class per byte that occurs in
// a pattern, one for all other bytes), so each text byte costs one look-up.
class PatternScanner {
 public:
  static constexpr std::size_t kMaxDenseCells = std::size_t{1} << 22;

  // patterns[i] (non-empty) reports slots[i]; equal patterns share a slot.
  // O(total pattern bytes) time, plus the dense table when it is built.
  PatternScanner(std::span<const std::string_view> patterns, std::span<const std::uint32_t> slots);

  // Calls on_match(slot) for every occurrence of a pattern in text.
  template <class F>
  void scan(std::string_view text, F&& on_match) const {
    std::uint32_t state = 0;
    if (!dense_.empty()) {
      for (const char ch : text) {
        state = dense_[static_cast<std::size_t>(state) * classes_ + class_of_[static_cast<unsigned char>(ch)]];
        for (std::uint32_t t = first_[state]; t != 0; t = dict_[t]) on_match(output_[t] - 1);
      }
      return;
    }
    for (const char ch : text) {
      state = next(state, static_cast<unsigned char>(ch));
      for (std::uint32_t t = first_[state]; t != 0; t = dict_[t]) on_match(output_[t] - 1);
    }
  }

 private:
  std::uint32_t child(std::uint32_t u, unsigned char c) const noexcept {
    for (std::uint32_t e = child_begin_[u]; e < child_begin_[u + 1]; ++e) {
      if (edge_byte_[e] == c) return edge_target_[e];
      if (edge_byte_[e] > c) break;
    }
    return 0;
  }
  std::uint32_t next(std::uint32_t state, unsigned char c) const noexcept {
    for (;;) {
      if (state == 0) return root_next_[c];
      if (const std::uint32_t v = child(state, c)) return v;
      state = fail_[state];
    }
  }

  std::array<std::uint32_t, 256> root_next_{};
  std::vector<std::uint32_t> child_begin_;
  std::vector<unsigned char> edge_byte_;
  std::vector<std::uint32_t> edge_target_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> output_;  // slot + 1 of the pattern ending here, or 0
  std::vector<std::uint32_t> dict_;    // nearest node with an output on the failure chain, or 0
  std::vector<std::uint32_t> first_;   // this node if it has an output, else dict_
  std::array<std::uint16_t, 256> class_of_{};  // up to 257 classes
  std::uint32_t classes_ = 0;
  std::vector<std::uint32_t> dense_;  // node * classes_ + class -> next node
};

}  // namespace velkora
