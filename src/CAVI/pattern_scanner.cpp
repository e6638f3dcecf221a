// Building the pattern scanner: the trie, its failure links and, when it is
// small enough, the dense transition table over byte classes.
#include "pattern_scanner.hpp"

#include <algorithm>
#include <utility>

namespace velkora {

// Node 0 is the root; kids holds each node's unsorted child list while the trie grows, and output_
// grows alongside so both are indexed by node.
PatternScanner::PatternScanner(std::span<const std::string_view> patterns,
                               std::span<const std::uint32_t> slots) {
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> kids(1);
  output_.assign(1, 0);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::uint32_t u = 0;
    for (const char ch : patterns[i]) {
      const auto c = static_cast<unsigned char>(ch);
      std::uint32_t v = 0;
      for (const auto& [b, w] : kids[u]) {
        if (b == c) {
          v = w;
          break;
        }
      }
      // The root is never a child target, so 0 means this byte has no edge yet.
      if (v == 0) {
        v = static_cast<std::uint32_t>(kids.size());
        kids[u].emplace_back(c, v);
        kids.emplace_back();
        output_.push_back(0);
      }
      u = v;
    }
    // Slot plus one, so 0 can mean no output: slot 0 is stored as 1 and scan subtracts the 1
    // again.
    output_[u] = slots[i] + 1;
  }

  const std::size_t n = kids.size();
  child_begin_.assign(n + 1, 0);
  for (std::size_t u = 0; u < n; ++u) {
    std::sort(kids[u].begin(), kids[u].end());
    // Prefix sums: node u's edges are [child_begin_[u], child_begin_[u + 1]) in edge_byte_ and
    // edge_target_, sorted by byte so child() can stop at the first larger byte.
    child_begin_[u + 1] = child_begin_[u] + static_cast<std::uint32_t>(kids[u].size());
  }
  edge_byte_.reserve(child_begin_[n]);
  edge_target_.reserve(child_begin_[n]);
  for (auto& k : kids) {
    for (const auto& [b, w] : k) {
      edge_byte_.push_back(b);
      edge_target_.push_back(w);
    }
    std::vector<std::pair<unsigned char, std::uint32_t>>().swap(k);
  }
  // Bytes without a root edge stay 0, so next() always ends at the root.
  root_next_.fill(0);
  for (std::uint32_t e = child_begin_[0]; e < child_begin_[1]; ++e)
    root_next_[edge_byte_[e]] = edge_target_[e];

  // Failure links in breadth-first order: each node's link is shallower.
  fail_.assign(n, 0);
  first_.assign(n, 0);
  dict_.assign(n, 0);
  std::vector<std::uint32_t> order;  // breadth-first, root first
  order.reserve(n);
  order.push_back(0);
  for (std::size_t q = 0; q < order.size(); ++q) {
    const std::uint32_t u = order[q];
    for (std::uint32_t e = child_begin_[u]; e < child_begin_[u + 1]; ++e) {
      const std::uint32_t v = edge_target_[e];
      // Children of the root fail to the root; deeper nodes extend the parent's link, which
      // breadth-first order has already set.
      const std::uint32_t f = u == 0 ? 0 : next(fail_[u], edge_byte_[e]);
      fail_[v] = f;
      dict_[v] = output_[f] != 0 ? f : dict_[f];
      first_[v] = output_[v] != 0 ? v : dict_[v];
      order.push_back(v);
    }
  }

  // The dense table, when it is small enough.
  std::uint32_t classes = 1;
  class_of_.fill(0);
  for (const unsigned char b : edge_byte_) {
    if (class_of_[b] == 0) class_of_[b] = static_cast<std::uint16_t>(classes++);
  }
  // E.g. 20 classes times 300000 nodes is 6000000 cells, over 2^22: dense_ stays empty and scan
  // uses next() instead.
  if (static_cast<std::size_t>(classes) * n > kMaxDenseCells) return;
  classes_ = classes;
  std::array<unsigned char, 257> byte_of_class{};  // class 0 plus up to 256 byte classes
  for (std::size_t b = 0; b < 256; ++b) byte_of_class[class_of_[b]] = static_cast<unsigned char>(b);
  dense_.assign(n * classes, 0);
  for (const std::uint32_t u : order) {
    std::uint32_t* row = &dense_[static_cast<std::size_t>(u) * classes];
    for (std::uint32_t cl = 1; cl < classes; ++cl) {
      const std::uint32_t v = child(u, byte_of_class[cl]);
      // Breadth-first order means the failure row copied from is already filled; column 0 stays 0,
      // sending bytes of no pattern back to the root.
      row[cl] = v != 0 ? v : (u == 0 ? 0 : dense_[static_cast<std::size_t>(fail_[u]) * classes + cl]);
    }
  }
}

}  // namespace velkora
