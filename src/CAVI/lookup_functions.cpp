// The six collectors and the lists they hand out.
//
// The x and y lists are produced as (list number, data key) pairs, in blocks
// of data keys walked in parallel on the worker pool, and then grouped by a
// stable counting sort; the r and s lists are pulled by each parameter key
// from the data keys grouped by the sets they ask for. Each list keeps the
// map order of hash_td. Cost per family: O(data key bytes + listed entries)
// for x and y (the pattern scanner), O(data keys + parameter keys + listed
// entries) for r and s (the subset join; each parameter key looks up its
// own set and at most six smaller subsets).
#include "lookup_functions.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "cavi.hpp"
#include "faults.hpp"
#include "grouped_lists.hpp"
#include "pattern_scanner.hpp"
#include "subset_join.hpp"
#include "text_escape.hpp"
#include "utility.hpp"

namespace velkora {

namespace {

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

RecordList run_of(const Grouped& g, std::size_t i) noexcept {
  return RecordList{g.offsets[i], g.offsets[i + 1] - g.offsets[i]};
}

// The texts each collector hands to the record builder, by family.
constexpr RecordFaultTexts kFaultTexts[] = {
    {"Error collect_all_x_keys",
     "Error find_s_keys in collect_all_x_keys",
     "Error find_r_keys in collect_all_x_keys"},
    {"Error collect_all_keys in collect_all_y_keys",
     "Error find_s_keys in collect_all_y_keys",
     "Error find_r_keys in collect_all_y_keys"},
    {"Error collect_all_keys in collect_all_r_keys",
     "Error find_s_keys in collect_all_r_keys",
     "Error find_r_keys in collect_all_r_keys"},
    {"Error collect_all_s_keys",
     "Error find_s_keys in collect_all_s_keys",
     "Error find_r_keys in collect_all_s_keys"},
    {"Error collect_all_tau_keys",
     "Error find_s_keys in collect_all_tau_keys",
     "Error find_r_keys in collect_all_tau_keys"},
    {"Error collect_all_mae_keys",
     "Error find_s_keys in collect_all_mae_keys",
     "Error find_r_keys in collect_all_mae_keys"},
};
const RecordFaultTexts& texts_of(Family f) noexcept { return kFaultTexts[static_cast<std::size_t>(f)]; }

// The debug list line: label, the data keys quoted as a list, line feed.
void print_list_line(const CAVI& m, std::string_view label, std::span<const std::uint32_t> list) {
  std::vector<std::string_view> keys;
  keys.reserve(list.size());
  for (const std::uint32_t d : list) keys.push_back(m.hash_td.entry(d).key);
  std::string line(label);
  append_quoted_list(line, keys);
  line += '\n';
  m.output().write(line);
}

void reserve_family(FamilyMap& f, std::size_t n) {
  f.keys.reserve(n);
  f.lists.reserve(n);
  f.targets.reserve(n);
}

// The end of one parameter key of the x, y, r or s family, once its own
// checks have passed: its debug line, its records (`list` is the run `run`
// of the family's entries), then its entry in the family map.
void finish_key(RecordTable& table, FamilyMap& family, std::string_view label,
                const RecordFaultTexts& texts, std::string_view key,
                std::span<const std::uint32_t> list, RecordList run, std::uint64_t target) {
  if (table.model().debug) print_list_line(table.model(), label, list);
  table.collect_all_keys(list, texts);
  family.keys.push_back(key);
  family.lists.push_back(run);
  family.targets.push_back(target);
}

}  // namespace

namespace {
constexpr std::size_t kFewMatches = 8;
}  // namespace

DataKeyLists data_keys_containing(const CAVI& m, std::span<const std::string_view> texts) {
  DataKeyLists result;
  result.slot_of.reserve(texts.size());
  std::unordered_map<std::string_view, std::uint32_t> slot_of_text;
  std::vector<std::string_view> patterns;
  std::vector<std::uint32_t> pattern_slots;
  std::uint32_t empty_slot = kNoId;
  for (const std::string_view t : texts) {
    const auto [it, inserted] =
        slot_of_text.emplace(t, static_cast<std::uint32_t>(slot_of_text.size()));
    result.slot_of.push_back(it->second);
    if (!inserted) continue;
    if (t.empty()) {
      empty_slot = it->second;
    } else {
      patterns.push_back(t);
      pattern_slots.push_back(it->second);
    }
  }
  const std::size_t nslots = slot_of_text.size();

  const auto n = m.hash_td.size();
  std::vector<std::vector<KeyedEntry>> blocks;
  if (nslots != 0) {
    const PatternScanner scanner(patterns, pattern_slots);
    blocks.resize((n + kJoinBlock - 1) / kJoinBlock);
    for_each_block(n, [&](std::size_t b, std::size_t begin, std::size_t end) {
      std::vector<std::uint32_t> found;  // the slots met in one data key
      for (std::size_t d = begin; d < end; ++d) {
        const auto key = static_cast<std::uint32_t>(d);
        if (empty_slot != kNoId) blocks[b].push_back({empty_slot, key});
        if (patterns.empty()) continue;
        found.clear();
        // A data key is listed once per text, however often the text occurs:
        // a few texts are checked as they come, many are sorted at the end.
        scanner.scan(m.hash_td.entry(d).key, [&](std::uint32_t slot) {
          if (found.size() >= kFewMatches || std::find(found.begin(), found.end(), slot) == found.end())
            found.push_back(slot);
        });
        if (found.size() > kFewMatches) {
          std::sort(found.begin(), found.end());
          found.erase(std::unique(found.begin(), found.end()), found.end());
        }
        for (const std::uint32_t slot : found) blocks[b].push_back({slot, key});
      }
    });
  }
  Grouped g = group_by_key(std::move(blocks), nslots);
  result.offsets = std::move(g.offsets);
  result.data_keys = std::move(g.values);
  return result;
}

// ---------------------------------------------------------------------------
// x and y
// ---------------------------------------------------------------------------

FamilyMap collect_all_x_keys(RecordTable& table) {
  const CAVI& m = table.model();
  const std::size_t n = m.hash_x.size();
  FamilyMap family;
  reserve_family(family, n);

  std::vector<std::string_view> texts;
  texts.reserve(n);
  for (const auto& e : m.hash_x) texts.push_back(e.key);
  DataKeyLists found = data_keys_containing(m, texts);

  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = m.hash_x.entry(i);
    const std::uint32_t slot = found.slot_of[i];
    finish_key(table, family, "update x : ", texts_of(Family::x), e.key, found.list(i),
               {found.offsets[slot], found.offsets[slot + 1] - found.offsets[slot]},
               offset_1d(e.value, table.shapes().x_length));
  }
  family.entries = std::move(found.data_keys);
  return family;
}

FamilyMap collect_all_y_keys(RecordTable& table, const FamilyMap& x_family) {
  const CAVI& m = table.model();
  const std::size_t n = m.hash_y.size();
  FamilyMap family;
  reserve_family(family, n);

  // Every y key of one gene has the same list: the data keys containing the
  // gene's first guide, then those containing its second, and so on. One run
  // per gene, for the y keys before the first one whose own checks fail
  // (the walk below ends the call there).
  std::vector<std::uint32_t> run_of_key;
  std::unordered_map<std::size_t, std::uint32_t> run_of_gene;  // by position in gene_to_guide_map
  std::vector<std::pair<std::size_t, std::size_t>> run_guides;  // range of `guides` per run
  std::vector<std::string_view> guides;
  for (const auto& e : m.hash_y) {
    const auto parts = split_exact<2>(e.key);
    if (!parts) break;
    const std::size_t gene = m.gene_to_guide_map.position((*parts)[0]);
    if (gene == TextListMap::npos) break;
    const auto [it, inserted] =
        run_of_gene.emplace(gene, static_cast<std::uint32_t>(run_guides.size()));
    if (inserted) {
      const std::size_t begin = guides.size();
      for (const std::string& g : m.gene_to_guide_map.entry(gene).value) guides.push_back(g);
      run_guides.emplace_back(begin, guides.size());
    }
    run_of_key.push_back(it->second);
  }
  std::vector<RecordList> runs;
  {
    // A guide that is also an x key has that key's list (the same
    // containment test); only the other guides are scanned for.
    std::vector<std::size_t> x_key_of(guides.size());
    std::vector<std::size_t> scanned_of(guides.size());
    std::vector<std::string_view> unscanned;
    for (std::size_t i = 0; i < guides.size(); ++i) {
      x_key_of[i] = m.hash_x.position(guides[i]);
      scanned_of[i] = unscanned.size();
      if (x_key_of[i] == IndexMap::npos) unscanned.push_back(guides[i]);
    }
    const DataKeyLists found = data_keys_containing(m, unscanned);
    const auto list_of = [&](std::size_t i) {
      return x_key_of[i] != IndexMap::npos ? x_family.list(x_key_of[i]) : found.list(scanned_of[i]);
    };
    std::size_t total = 0;
    for (std::size_t i = 0; i < guides.size(); ++i) total += list_of(i).size();
    family.entries.reserve(total);
    runs.reserve(run_guides.size());
    for (const auto& [begin, end] : run_guides) {
      const std::uint64_t start = family.entries.size();
      for (std::size_t i = begin; i < end; ++i) {
        const auto list = list_of(i);
        family.entries.insert(family.entries.end(), list.begin(), list.end());
      }
      runs.push_back({start, family.entries.size() - start});
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = m.hash_y.entry(i);
    if (i >= run_of_key.size()) {
      // The first y key whose own checks failed in the pre-pass.
      const auto parts = split_exact<2>(e.key);
      if (!parts) raise_fault("Error collect_all_y_keys.");
      m.gene_to_guides((*parts)[0]);
    }
    const RecordList run = runs[run_of_key[i]];
    const std::span<const std::uint32_t> list(family.entries.data() + run.begin, run.size);
    finish_key(table, family, "update y : ", texts_of(Family::y), e.key, list, run,
               offset_2d(e.value.row, e.value.col, table.shapes().y_nrow, table.shapes().y_ncol));
  }
  return family;
}

// ---------------------------------------------------------------------------
// r and s: the name sets of the subset join
// ---------------------------------------------------------------------------

namespace {

// The r keys before the first that does not split into three parts, as sets
// of part numbers (in the record table's names, which number every part of
// a stored r key), from the r keys' integer forms.
struct RKeys {
  TaggedSets items;
};

RKeys parse_r_keys(const CAVI& m, const UninitializedVector<std::array<std::uint32_t, 3>>& forms) {
  RKeys k;
  k.items.sets.reserve(m.hash_r.size());
  for (std::size_t i = 0; i < m.hash_r.size(); ++i) {
    const auto [p0, p1, p2] = forms[i];
    if (p0 == kNoName) break;  // not of three parts
    k.items.sets.push_back(make_set(p0, p1, p2));
  }
  k.items.tags.assign(k.items.sets.size(), 0);
  return k;
}

// A data key asks for the set of its distinct guides: it is listed under
// every r key whose parts hold each of them.
struct RAsk {
  SmallSet set;  // size 0: some guide is no part of any stored key
  std::uint32_t tag = 0;
};

Grouped r_lists(std::span<const DataKeyForm> forms, const RKeys& k, const char* malformed) {
  const auto make_ask = [](const DataKeyForm& f, bool same, RAsk& a) {
    if (!same) {
      const auto [ia, ib, ic] = f.guides;
      a.set = ia != kNoName && ib != kNoName && ic != kNoName ? make_set(ia, ib, ic) : SmallSet{};
    }
    return a.set.size != 0;
  };
  // One query per data key: each r key is reached at most once.
  const auto queries = [](const RAsk& a, const auto& add) { add(a.set); };
  const auto checked = [](const RAsk&) { return false; };
  const auto accept = [](const RAsk&, std::uint32_t) { return true; };
  return join_data_keys<RAsk>(forms, k.items, malformed, make_ask, queries, checked, accept);
}

// The s keys before the first whose split fails or whose genes are not all
// in gene_to_guide_map, as sets of gene numbers (positions in
// gene_to_guide_map) tagged by the number of their sample (in the record
// table's names, which number every part of a stored s key);
// and, for each guide (by its number there), the numbers of the genes (of
// these keys) whose lists hold it: the guide pool of an s key is the guides
// of its genes.
struct SKeys {
  TaggedSets items;
  std::vector<std::vector<std::uint32_t>> genes_of;  // by guide number, ascending

  const std::vector<std::uint32_t>& genes_of_guide(std::uint32_t guide) const noexcept {
    static const std::vector<std::uint32_t> kNoGenes;
    return guide < genes_of.size() ? genes_of[guide] : kNoGenes;
  }
};

SKeys parse_s_keys(const CAVI& m, const NameIds& names,
                   const UninitializedVector<std::array<std::uint32_t, 4>>& forms) {
  const std::size_t n = m.hash_s.size();
  // Every s key's genes found from its integer form, in parallel; a gene is
  // numbered by its position in gene_to_guide_map. Size 0: the key fails
  // its checks.
  std::vector<std::uint32_t> gene_of_name(names.size(), kNoId);
  for (std::size_t p = 0; p < m.gene_to_guide_map.size(); ++p) {
    if (const std::uint32_t id = names.find(m.gene_to_guide_map.entry(p).key); id != kNoName)
      gene_of_name[id] = static_cast<std::uint32_t>(p);
  }
  SKeys k;
  std::vector<SmallSet> sets(n);
  k.items.tags.resize(n);
  for_each_block(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    bool have_prev = false;  // the previous key split into four parts
    std::array<std::uint32_t, 3> prev{};
    SmallSet set;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& f = forms[i];
      if (f[0] == kNoName) {  // not of four parts
        have_prev = false;
        continue;
      }
      // Consecutive s keys often name the same genes (one gene triple in
      // several samples).
      if (!have_prev || prev[0] != f[0] || prev[1] != f[1] || prev[2] != f[2]) {
        const std::uint32_t a = gene_of_name[f[0]], b = gene_of_name[f[1]], c = gene_of_name[f[2]];
        set = a != kNoId && b != kNoId && c != kNoId ? make_set(a, b, c) : SmallSet{};
        prev = {f[0], f[1], f[2]};
        have_prev = true;
      }
      sets[i] = set;
      k.items.tags[i] = f[3];
    }
  });
  std::size_t parsed = 0;
  while (parsed < n && sets[parsed].size != 0) ++parsed;
  sets.resize(parsed);
  k.items.tags.resize(parsed);

  std::vector<std::uint8_t> used(m.gene_to_guide_map.size());
  for (const SmallSet& set : sets) {
    for (std::uint32_t g = 0; g < set.size; ++g) used[set.ids[g]] = 1;
  }
  k.items.sets = std::move(sets);
  k.genes_of.resize(names.size());
  for (std::uint32_t id = 0; id < used.size(); ++id) {
    if (!used[id]) continue;
    for (const std::string& g : m.gene_to_guide_map.entry(id).value) {
      const std::uint32_t u = names.find(g);  // every guide of a list has a number
      if (u == kNoName) continue;
      auto& v = k.genes_of[u];
      if (v.empty() || v.back() != id) v.push_back(id);  // ids ascend, so repeats are adjacent
    }
  }
  return k;
}

// Up to this many gene choices per data key are asked for one by one;
// beyond it the data key asks for the genes of one guide and tests each
// candidate.
constexpr std::size_t kMaxGeneChoices = 64;

// What a data key asks of the s keys: its sample's number and the gene
// lists of its three guides.
struct SAsk {
  std::uint32_t tag = kNoName;  // kNoName: not listed anywhere
  std::array<const std::vector<std::uint32_t>*, 3> genes{};
};

bool many_choices(const SAsk& a) noexcept {
  return a.genes[0]->size() * a.genes[1]->size() * a.genes[2]->size() > kMaxGeneChoices;
}

// The query sets of one data key: every choice of one gene per guide, or,
// with too many choices, each gene of its guide with the fewest genes alone.
template <class Add>
void s_queries(const SAsk& a, const Add& add) {
  if (!many_choices(a)) {
    for (const std::uint32_t x : *a.genes[0])
      for (const std::uint32_t y : *a.genes[1])
        for (const std::uint32_t z : *a.genes[2]) add(make_set(x, y, z));
    return;
  }
  const std::vector<std::uint32_t>* fewest = a.genes[0];
  if (a.genes[1]->size() < fewest->size()) fewest = a.genes[1];
  if (a.genes[2]->size() < fewest->size()) fewest = a.genes[2];
  for (const std::uint32_t x : *fewest) add(make_set(x, x, x));
}

// An s key of the data key's sample lists it when each guide has a gene
// among the key's genes, that is when the key's genes hold one choice of a
// gene per guide.
Grouped s_lists(std::span<const DataKeyForm> forms, const SKeys& k, const char* malformed) {
  const auto make_ask = [&](const DataKeyForm& f, bool same, SAsk& a) {
    if (!same) {
      for (std::size_t g = 0; g < 3; ++g) a.genes[g] = &k.genes_of_guide(f.guides[g]);
    }
    const bool some_gene = !a.genes[0]->empty() && !a.genes[1]->empty() && !a.genes[2]->empty();
    a.tag = some_gene ? f.sample : kNoName;
    return a.tag != kNoName;
  };
  const auto queries = [](const SAsk& a, const auto& add) { s_queries(a, add); };
  // With too many choices, a candidate is tested guide by guide.
  const auto checked = [](const SAsk& a) { return many_choices(a); };
  const auto accept = [&](const SAsk& a, std::uint32_t j) {
    for (const auto* genes : a.genes) {
      if (std::none_of(genes->begin(), genes->end(), [&](std::uint32_t id) { return set_holds(k.items.sets[j], id); }))
        return false;
    }
    return true;
  };
  return join_data_keys<SAsk>(forms, k.items, malformed, make_ask, queries, checked, accept);
}

}  // namespace

namespace {

// The walk the r and s collectors share, over the keys of `hash` in map
// order. The first `parsed` keys passed their own checks in the parse; the
// first key after them fails them again in check_key(key), which ends the
// call with its fault. At the first key, select() splits every data key and
// gives the lists of the parsed keys; each key then gets its debug line,
// records and entry (finish_key), with target(value) as its target.
template <class V, class CheckKey, class Select, class Target>
FamilyMap collect_by_join(RecordTable& table, const KeyMap<V>& hash, Family f, std::string_view label,
                          std::size_t parsed, const CheckKey& check_key, const Select& select,
                          const Target& target) {
  const std::size_t n = hash.size();
  FamilyMap family;
  reserve_family(family, n);
  Grouped lists;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = hash.entry(i);
    if (i >= parsed) check_key(std::string_view(e.key));
    if (i == 0) lists = select();
    finish_key(table, family, label, texts_of(f), e.key, lists.list(i), run_of(lists, i), target(e.value));
  }
  family.entries = std::move(lists.values);
  return family;
}

}  // namespace

FamilyMap collect_all_r_keys(RecordTable& table) {
  const CAVI& m = table.model();
  if (m.hash_r.empty()) return FamilyMap{};
  const RKeys keys = parse_r_keys(m, table.take_r_key_forms());
  return collect_by_join(
      table, m.hash_r, Family::r, "update r : ", keys.items.sets.size(),
      [](std::string_view key) {
        if (!split_exact<3>(key)) raise_fault("Error collect_all_r_keys");
      },
      [&] { return r_lists(table.data_key_forms(), keys, "Error collect_all_r_keys"); },
      [&](std::uint64_t index) { return offset_1d(index, table.shapes().r_length); });
}

FamilyMap collect_all_s_keys(RecordTable& table) {
  const CAVI& m = table.model();
  if (m.hash_s.empty()) return FamilyMap{};
  const SKeys keys = parse_s_keys(m, table.names(), table.take_s_key_forms());
  return collect_by_join(
      table, m.hash_s, Family::s, "update s : ", keys.items.sets.size(),
      [&](std::string_view key) {
        const auto parts = split_exact<4>(key);
        if (!parts) raise_fault("Error collect_all_s_keys");
        for (std::size_t g = 0; g < 3; ++g) m.gene_to_guides((*parts)[g]);
      },
      [&] {
        Grouped lists = s_lists(table.data_key_forms(), keys, "Error collect_all_s_keys");
        table.release_data_key_forms();  // the s join is their last reader
        return lists;
      },
      [&](const Cell& cell) {
        return offset_2d(cell.row, cell.col, table.shapes().s_nrow, table.shapes().s_ncol);
      });
}

// ---------------------------------------------------------------------------
// tau and mae
// ---------------------------------------------------------------------------

FamilyMap collect_all_tau_keys(RecordTable& table) {
  const CAVI& m = table.model();
  const auto n = static_cast<std::uint32_t>(m.hash_td.size());
  // One record per data key: the keys, lists and targets follow from the
  // records table (lookup.hpp).
  FamilyMap family;
  family.per_data_key = true;
  family.entries.reserve(n);
  for (std::uint32_t d = 0; d < n; ++d) {
    table.build_record(d, texts_of(Family::tau));
    family.entries.push_back(d);
  }
  return family;
}

FamilyMap collect_all_mae_keys(RecordTable& table) {
  const CAVI& m = table.model();
  const auto n = static_cast<std::uint32_t>(m.hash_td.size());
  FamilyMap family;
  family.entries.reserve(n);
  for (std::uint32_t d = 0; d < n; ++d) {
    table.build_record(d, texts_of(Family::mae));
    family.entries.push_back(d);
  }
  family.keys.push_back(kMaeKey);
  family.lists.push_back({0, n});
  return family;
}

}  // namespace velkora
