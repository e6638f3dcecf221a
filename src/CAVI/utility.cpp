// The key utilities: guide_to_gene, gene_to_guides, find_r_keys, find_s_keys.
//
// The two finders answer in O(1) on average through a per-model index
// (KeyFinder, utility.hpp) built once, on the first call, in one pass over
// hash_r or hash_s (O(size of the map) time and memory). The index gives
// exactly the answer of an exact hit first, then of visiting the stored keys
// in map order (insertion order), splitting each and stopping at the first
// rearrangement of the names or at the first malformed key.
#include "utility.hpp"

#include <cstdint>

#include "cavi.hpp"
#include "faults.hpp"

namespace velkora {

std::string join_key(std::initializer_list<std::string_view> names) {
  std::string key;
  bool first = true;
  for (const std::string_view n : names) {
    if (!first) key += '_';
    key += n;
    first = false;
  }
  return key;
}

// The finders of one model: the names of the stored keys of hash_r and
// hash_s, and the index of each map, built on the first call that needs it.
struct KeyFinderIndex {
  NameIds names;
  KeyFinder<3> r;
  KeyFinder<4> s;
};

void KeyFinderIndexDeleter::operator()(KeyFinderIndex* p) const noexcept { delete p; }

const std::string& CAVI::guide_to_gene(std::string_view guide) const {
  const auto* entry = guide_to_gene_map.find(guide);
  if (entry == nullptr) raise_fault("Failed to map guide to gene");
  return entry->value;
}

const TextList& CAVI::gene_to_guides(std::string_view gene) const {
  const auto* entry = gene_to_guide_map.find(gene);
  if (entry == nullptr) raise_fault("Failed to map gene to guides");
  return entry->value;
}

std::optional<std::string_view> CAVI::find_s_keys(std::string_view a, std::string_view b,
                                                  std::string_view c, std::string_view d) const {
  if (hash_s.empty()) return std::nullopt;
  if (!s_key_finder_) {
    s_key_finder_.reset(new KeyFinderIndex());
    s_key_finder_->s.build(hash_s, s_key_finder_->names);
  }
  const std::size_t i = s_key_finder_->s.find(hash_s, s_key_finder_->names, {a, b, c, d});
  if (i == KeyFinder<4>::kMalformed) raise_fault("Error find_s_key in utility");
  if (i == KeyFinder<4>::kAbsent) return std::nullopt;
  return std::string_view(hash_s.entry(i).key);
}

std::optional<std::string_view> CAVI::find_r_keys(std::string_view a, std::string_view b,
                                                  std::string_view c) const {
  if (hash_r.empty()) return std::nullopt;
  if (!r_key_finder_) {
    r_key_finder_.reset(new KeyFinderIndex());
    r_key_finder_->r.build(hash_r, r_key_finder_->names);
  }
  const std::size_t i = r_key_finder_->r.find(hash_r, r_key_finder_->names, {a, b, c});
  if (i == KeyFinder<3>::kMalformed) raise_fault("Error find_r_key in utility");
  if (i == KeyFinder<3>::kAbsent) return std::nullopt;
  return std::string_view(hash_r.entry(i).key);
}

}  // namespace velkora
