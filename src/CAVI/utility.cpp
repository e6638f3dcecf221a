// The key utilities: guide_to_gene, gene_to_guides, find_r_keys, find_s_keys.
#include "utility.hpp"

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

struct KeyFinderIndex {};
void KeyFinderIndexDeleter::operator()(KeyFinderIndex* p) const noexcept { delete p; }

}  // namespace velkora
