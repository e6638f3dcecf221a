// The key utilities: guide_to_gene, gene_to_guides, find_r_keys, find_s_keys.
//
// The two finders answer in O(1) on average: an exact hit is one hash probe;
// on a miss they consult a per-model index that is built once, on the first
// miss, in one pass over hash_r or hash_s (O(size of the map) time and
// memory). The index gives exactly the answer of visiting the stored keys in
// map order (insertion order), splitting each and stopping at the first
// rearrangement of the names or at the first malformed key.
#include "utility.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "cavi.hpp"
#include "faults.hpp"
#include "hash_mix.hpp"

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

namespace {

// The names of a triple in sorted order (so that every rearrangement of the
// same names with the same multiplicities gives the same value), followed by
// the sample of an s key (empty for r keys).
struct NameSet {
  std::array<std::string_view, 4> names;
  friend bool operator==(const NameSet&, const NameSet&) = default;
};

NameSet name_set(std::string_view a, std::string_view b, std::string_view c,
                 std::string_view sample) noexcept {
  std::array<std::string_view, 3> t{a, b, c};
  std::sort(t.begin(), t.end());
  return NameSet{{t[0], t[1], t[2], sample}};
}

struct NameSetHash {
  // Not noexcept on purpose: the standard containers then cache each node's hash
  // code instead of re-hashing four strings per node visited.
  std::size_t operator()(const NameSet& s) const {
    std::uint64_t h = 0;
    for (const std::string_view n : s.names) {
      h = h * kHashFold + std::hash<std::string_view>{}(n);
    }
    return static_cast<std::size_t>(mix_hash(h));
  }
};

}  // namespace

// For one of hash_r / hash_s: the name set of every well-formed stored key
// that comes before the first malformed one, mapped to the first such key in
// map order. Keys after the first malformed key are left out: a visit that
// gets past every earlier key reaches the malformed one and faults, whatever
// follows it. The views point into the map's own keys, which never change
// after the model is built.
struct KeyFinderIndex {
  std::unordered_map<NameSet, std::string_view, NameSetHash> first_match;
  bool has_malformed = false;  // some stored key does not split into the right count
};

void KeyFinderIndexDeleter::operator()(KeyFinderIndex* p) const noexcept { delete p; }

namespace {

// Builds the index of `map` for keys of three names, plus a sample part when
// `with_sample`. One split per stored key, up to the first malformed one.
template <class V>
std::unique_ptr<KeyFinderIndex, KeyFinderIndexDeleter> build_key_finder(const KeyMap<V>& map,
                                                                         bool with_sample) {
  std::unique_ptr<KeyFinderIndex, KeyFinderIndexDeleter> index(new KeyFinderIndex());
  index->first_match.reserve(map.size());
  for (const auto& entry : map) {
    const std::string_view key = entry.key;
    NameSet names;
    if (with_sample) {
      const auto parts = split_exact<4>(key);
      if (!parts) {
        index->has_malformed = true;
        break;
      }
      names = name_set((*parts)[0], (*parts)[1], (*parts)[2], (*parts)[3]);
    } else {
      const auto parts = split_exact<3>(key);
      if (!parts) {
        index->has_malformed = true;
        break;
      }
      names = name_set((*parts)[0], (*parts)[1], (*parts)[2], {});
    }
    index->first_match.emplace(names, key);  // keeps the earliest key of each name set
  }
  return index;
}

// The finder shared by find_r_keys and find_s_keys: exact hit, then the
// index (built on first need), then the malformed-key fault or absent.
template <class V>
std::optional<std::string_view> find_key(
    const KeyMap<V>& map, std::unique_ptr<KeyFinderIndex, KeyFinderIndexDeleter>& finder,
    const std::string& candidate, const NameSet& names, bool with_sample,
    const char* malformed_message) {
  if (map.empty()) return std::nullopt;
  if (const auto* hit = map.find(candidate)) return std::string_view(hit->key);
  if (!finder) finder = build_key_finder(map, with_sample);
  const auto found = finder->first_match.find(names);
  if (found != finder->first_match.end()) return found->second;
  if (finder->has_malformed) raise_fault(malformed_message);
  return std::nullopt;
}

}  // namespace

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
  return find_key(hash_s, s_key_finder_, join_key({a, b, c, d}), name_set(a, b, c, d), true,
                  "Error find_s_key in utility");
}

std::optional<std::string_view> CAVI::find_r_keys(std::string_view a, std::string_view b,
                                                  std::string_view c) const {
  return find_key(hash_r, r_key_finder_, join_key({a, b, c}), name_set(a, b, c, {}), false,
                  "Error find_r_key in utility");
}

}  // namespace velkora
