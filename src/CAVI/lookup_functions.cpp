// The collectors of the reference index and the record builder.
//
// Every list is produced as (list number, data key) pairs in data-key order
// and then grouped by a stable counting sort, so each list keeps the map
// order of hash_td. Cost per family: O(data key bytes + listed entries)
// for x and y, O(data keys + parameter keys + listed entries) for r and s
// (each parameter key contributes at most seven subsets of its names).
#include "lookup_functions.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
#include <utility>

#include "cavi.hpp"
#include "faults.hpp"
#include "text_escape.hpp"
#include "utility.hpp"

namespace velkora {

IndexShapes read_index_shapes(const CAVI& m) {
  IndexShapes s;
  s.x_length = m.all_x.read()->nrow();
  {
    auto y = m.all_y.read();
    s.y_nrow = y->nrow();
    s.y_ncol = y->ncol();
  }
  s.r_length = m.all_r.read()->nrow();
  {
    auto a = m.all_s.read();
    s.s_nrow = a->nrow();
    s.s_ncol = a->ncol();
  }
  {
    auto t = m.all_tau.read();
    s.tau_nrow = t->nrow();
    s.tau_ncol = t->ncol();
  }
  return s;
}

// ---------------------------------------------------------------------------
// The record builder
// ---------------------------------------------------------------------------

RecordTable::RecordTable(const CAVI& m, IndexShapes shapes)
    : records(m.hash_td.size()),
      positions(m.hash_td.size()),
      m_(m),
      shapes_(shapes),
      built_(m.hash_td.size(), 0) {}

template <bool kRaise>
bool RecordTable::build(std::uint32_t d, const RecordFaultTexts* texts) {
  const auto& entry = m_.hash_td.entry(d);
  const std::string_view key = entry.key;
  const auto parts = split_exact<4>(key);
  if (!parts) {
    if constexpr (kRaise) raise_fault(texts->malformed);
    return false;
  }
  const auto [a, b, c, l] = *parts;

  // What depends on the guides alone is taken over from the last record
  // built when it has the same guides (one triple in several samples).
  GuideMemo& g = memo_;
  const bool same = g.valid && g.guides[0] == a && g.guides[1] == b && g.guides[2] == c;
  if (!same) {
    g.valid = false;
    const std::string_view guides[] = {a, b, c};
    for (std::size_t i = 0; i < 3; ++i) {
      if constexpr (kRaise) {
        g.genes[i] = &m_.guide_to_gene(guides[i]);
      } else {
        const auto* e = m_.guide_to_gene_map.find(guides[i]);
        if (e == nullptr) return false;
        g.genes[i] = &e->value;
      }
    }
  }
  const std::string& ga = *g.genes[0];
  const std::string& gb = *g.genes[1];
  const std::string& gc = *g.genes[2];
  const auto s = m_.find_s_keys(ga, gb, gc, l);
  if (!s) {
    if constexpr (kRaise) raise_fault(texts->no_s_key);
    return false;
  }
  if (!same) {
    const auto r = m_.find_r_keys(a, b, c);
    if (!r) {
      if constexpr (kRaise) raise_fault(texts->no_r_key);
      return false;
    }
    g.r = *r;
    const auto* re = m_.hash_r.find(*r);
    g.r_offset = re == nullptr ? kAbsentKey : offset_1d(re->value, shapes_.r_length);
    const auto x_offset = [&](std::string_view guide) {
      const auto* e = m_.hash_x.find(guide);
      return e == nullptr ? kAbsentKey : offset_1d(e->value, shapes_.x_length);
    };
    g.x_offsets = {x_offset(a), x_offset(b), x_offset(c)};
    g.guides = {a, b, c};
  }

  LookupRecord& rec = records[d];
  RecordPositions& pos = positions[d];
  rec.t = key;
  rec.gi = a;
  rec.hj = b;
  rec.fk = c;
  rec.l = l;
  pos.t = offset_2d(entry.value.row, entry.value.col, shapes_.tau_nrow, shapes_.tau_ncol);
  pos.gi = g.x_offsets[0];
  pos.hj = g.x_offsets[1];
  pos.fk = g.x_offsets[2];

  const auto y_key = [&](const std::string& gene, std::string_view& role, std::uint64_t& offset) {
    y_key_.assign(gene);
    y_key_ += '_';
    y_key_ += l;
    const auto* e = m_.hash_y.find(y_key_);
    if (e == nullptr) {
      if constexpr (kRaise) raise_missing_key(y_key_, "hash_y");
      return false;
    }
    role = e->key;
    offset = offset_2d(e->value.row, e->value.col, shapes_.y_nrow, shapes_.y_ncol);
    return true;
  };
  if (!y_key(ga, rec.gl, pos.gl) || !y_key(gb, rec.hl, pos.hl) || !y_key(gc, rec.fl, pos.fl))
    return false;

  rec.r = g.r;
  pos.r = g.r_offset;
  rec.s = *s;
  const auto* se = m_.hash_s.find(*s);
  pos.s = se == nullptr ? kAbsentKey
                        : offset_2d(se->value.row, se->value.col, shapes_.s_nrow, shapes_.s_ncol);

  const std::pair<std::uint64_t, RoleBit> bits[] = {
      {pos.t, kRoleT},   {pos.gi, kRoleGi}, {pos.hj, kRoleHj}, {pos.fk, kRoleFk}, {pos.gl, kRoleGl},
      {pos.hl, kRoleHl}, {pos.fl, kRoleFl}, {pos.r, kRoleR},   {pos.s, kRoleS},
  };
  pos.readable = 0;
  for (const auto& [offset, bit] : bits) {
    if (is_readable(offset)) pos.readable |= bit;
  }
  g.valid = true;
  built_[d] = 1;
  return true;
}

void RecordTable::collect_all_keys(std::uint32_t d, const RecordFaultTexts& texts) {
  if (!built_[d]) build<true>(d, &texts);
}

void RecordTable::build_ahead() {
  for (const auto& e : m_.hash_r) {
    if (!split_exact<3>(e.key)) return;
  }
  for (const auto& e : m_.hash_s) {
    if (!split_exact<4>(e.key)) return;
  }
  const auto n = static_cast<std::uint32_t>(built_.size());
  for (std::uint32_t d = 0; d < n; ++d) {
    if (!built_[d]) build<false>(d, nullptr);
  }
}

void RecordTable::collect_all_keys(std::span<const std::uint32_t> list,
                                   const RecordFaultTexts& texts) {
  for (const std::uint32_t d : list) collect_all_keys(d, texts);
}

namespace {

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

constexpr std::uint32_t kNone = ~std::uint32_t{0};

// One listed entry before grouping: the list it belongs to and a value.
struct KeyedEntry {
  std::uint32_t key;
  std::uint32_t value;
};

// Lists as runs of one array: list i is values[offsets[i], offsets[i + 1]).
struct Grouped {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> values;

  std::span<const std::uint32_t> list(std::size_t i) const noexcept {
    return {values.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
};

// Stable counting sort of the pairs by key: within a list the values keep
// the order in which they were produced. Releases the pairs.
Grouped group_by_key(std::vector<KeyedEntry>&& pairs, std::size_t nkeys) {
  Grouped g;
  g.offsets.assign(nkeys + 1, 0);
  for (const KeyedEntry& p : pairs) ++g.offsets[p.key + 1];
  for (std::size_t i = 0; i < nkeys; ++i) g.offsets[i + 1] += g.offsets[i];
  g.values.resize(pairs.size());
  std::vector<std::uint64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (const KeyedEntry& p : pairs) g.values[fill[p.key]++] = p.value;
  std::vector<KeyedEntry>().swap(pairs);
  return g;
}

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

bool any_malformed_data_key(const CAVI& m) noexcept {
  for (const auto& e : m.hash_td) {
    if (!split_exact<4>(e.key)) return true;
  }
  return false;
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

// ---------------------------------------------------------------------------
// Multi-pattern substring scan (Aho-Corasick over bytes)
// ---------------------------------------------------------------------------

// Finds every non-empty pattern occurring in a text, in one pass over its
// bytes. The trie keeps its children sorted per node, with failure links.
// When it fits in kMaxDenseCells transitions, the whole automaton is also
// laid out as a table over byte classes (one class per byte that occurs in
// a pattern, one for all other bytes), so each text byte costs one look-up.
class PatternScanner {
 public:
  static constexpr std::size_t kMaxDenseCells = std::size_t{1} << 22;

  // patterns[i] (non-empty) reports slots[i]; equal patterns share a slot.
  PatternScanner(std::span<const std::string_view> patterns,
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
        if (v == 0) {
          v = static_cast<std::uint32_t>(kids.size());
          kids[u].emplace_back(c, v);
          kids.emplace_back();
          output_.push_back(0);
        }
        u = v;
      }
      output_[u] = slots[i] + 1;
    }

    const std::size_t n = kids.size();
    child_begin_.assign(n + 1, 0);
    for (std::size_t u = 0; u < n; ++u) {
      std::sort(kids[u].begin(), kids[u].end());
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
    if (static_cast<std::size_t>(classes) * n > kMaxDenseCells) return;
    classes_ = classes;
    std::array<unsigned char, 256> byte_of_class{};
    for (std::size_t b = 0; b < 256; ++b) byte_of_class[class_of_[b]] = static_cast<unsigned char>(b);
    dense_.assign(n * classes, 0);
    for (const std::uint32_t u : order) {
      std::uint32_t* row = &dense_[static_cast<std::size_t>(u) * classes];
      for (std::uint32_t cl = 1; cl < classes; ++cl) {
        const std::uint32_t v = child(u, byte_of_class[cl]);
        row[cl] = v != 0 ? v : (u == 0 ? 0 : dense_[static_cast<std::size_t>(fail_[u]) * classes + cl]);
      }
    }
  }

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

}  // namespace

DataKeyLists data_keys_containing(const CAVI& m, std::span<const std::string_view> texts) {
  DataKeyLists result;
  result.slot_of.reserve(texts.size());
  std::unordered_map<std::string_view, std::uint32_t> slot_of_text;
  std::vector<std::string_view> patterns;
  std::vector<std::uint32_t> pattern_slots;
  std::uint32_t empty_slot = kNone;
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

  std::vector<KeyedEntry> pairs;
  if (nslots != 0) {
    const PatternScanner scanner(patterns, pattern_slots);
    std::vector<std::uint32_t> last_seen(nslots, 0);  // data key + 1 last listed per slot
    const auto n = static_cast<std::uint32_t>(m.hash_td.size());
    for (std::uint32_t d = 0; d < n; ++d) {
      if (empty_slot != kNone) pairs.push_back({empty_slot, d});
      if (patterns.empty()) continue;
      scanner.scan(m.hash_td.entry(d).key, [&](std::uint32_t slot) {
        if (last_seen[slot] != d + 1) {
          last_seen[slot] = d + 1;
          pairs.push_back({slot, d});
        }
      });
    }
  }
  Grouped g = group_by_key(std::move(pairs), nslots);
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

FamilyMap collect_all_y_keys(RecordTable& table) {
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
    const DataKeyLists found = data_keys_containing(m, guides);
    std::size_t total = 0;
    for (std::size_t i = 0; i < guides.size(); ++i) total += found.list(i).size();
    family.entries.reserve(total);
    runs.reserve(run_guides.size());
    for (const auto& [begin, end] : run_guides) {
      const std::uint64_t start = family.entries.size();
      for (std::size_t i = begin; i < end; ++i) {
        const auto list = found.list(i);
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
// r and s: joins of small name sets
// ---------------------------------------------------------------------------

namespace {

// A set of at most three distinct ids, sorted.
struct SmallSet {
  std::uint32_t size = 0;
  std::array<std::uint32_t, 3> ids{};
  friend bool operator==(const SmallSet&, const SmallSet&) = default;
};

SmallSet make_set(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  std::array<std::uint32_t, 3> v{a, b, c};
  std::sort(v.begin(), v.end());
  SmallSet s;
  for (const std::uint32_t id : v) {
    if (s.size == 0 || s.ids[s.size - 1] != id) s.ids[s.size++] = id;
  }
  return s;
}

std::uint64_t hash_set(const SmallSet& s) noexcept {
  std::uint64_t h = s.size;
  for (std::uint32_t i = 0; i < s.size; ++i) {
    h = (h ^ s.ids[i]) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

bool set_holds(const SmallSet& s, std::uint32_t id) noexcept {
  for (std::uint32_t i = 0; i < s.size; ++i) {
    if (s.ids[i] == id) return true;
  }
  return false;
}

// Small sets, each with a number. Slots keep the high half of the hash, so a
// miss rarely reads a stored set.
class SmallSetTable {
 public:
  // The number of `s`; absent, `s` is stored with number `next`.
  std::uint32_t insert(const SmallSet& s, std::uint32_t next) {
    if ((sets_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = hash_set(s);
    std::size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) break;
      if ((slot >> 32) == (h >> 32) && sets_[(slot & 0xFFFFFFFFu) - 1].set == s)
        return sets_[(slot & 0xFFFFFFFFu) - 1].id;
    }
    sets_.push_back({s, next});
    slots_[i] = ((h >> 32) << 32) | sets_.size();
    return next;
  }
  std::uint32_t find(const SmallSet& s) const noexcept {
    if (sets_.empty()) return kNone;
    const std::uint64_t h = hash_set(s);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return kNone;
      if ((slot >> 32) == (h >> 32) && sets_[(slot & 0xFFFFFFFFu) - 1].set == s)
        return sets_[(slot & 0xFFFFFFFFu) - 1].id;
    }
  }
  bool empty() const noexcept { return sets_.empty(); }
  void reserve(std::size_t n) {
    sets_.reserve(n);
    std::size_t want = 16;
    while (want < 2 * n) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

 private:
  struct Stored {
    SmallSet set;
    std::uint32_t id;
  };
  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }
  void rehash(std::size_t n) {
    slots_.assign(n, 0);
    mask_ = n - 1;
    for (std::size_t k = 0; k < sets_.size(); ++k) {
      const std::uint64_t h = hash_set(sets_[k].set);
      std::size_t i = h & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = ((h >> 32) << 32) | (k + 1);
    }
  }
  std::vector<Stored> sets_;
  std::vector<std::uint64_t> slots_;  // high hash bits << 32 | (stored index + 1), or 0
  std::size_t mask_ = 0;
};

// Sets of names under a tag (the sample of an s key; 0 for r keys).
struct TaggedSets {
  std::vector<SmallSet> sets;
  std::vector<std::uint32_t> tags;
};

// The questions the data keys ask: the distinct query sets, numbered, kept
// apart by size (the tables of one and two names stay small); each data
// key's query numbers and tag; and whether its candidates need the exact
// test.
struct Queries {
  std::array<SmallSetTable, 3> by_size;
  std::uint32_t count = 0;
  std::vector<std::uint64_t> begin;  // data key d's queries are ids[begin[d], begin[d + 1])
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> tag;
  std::vector<std::uint8_t> check;  // 1: test each candidate with `accept`

  explicit Queries(std::size_t ndata) {
    begin.reserve(ndata + 1);
    begin.push_back(0);
    ids.reserve(ndata);
    tag.reserve(ndata);
    check.reserve(ndata);
  }
  void add(const SmallSet& s) {
    const std::uint32_t id = by_size[s.size - 1].insert(s, count);
    if (id == count) ++count;
    ids.push_back(id);
  }
  void close_data_key(std::uint32_t t, bool needs_check = false) {
    begin.push_back(ids.size());
    tag.push_back(t);
    check.push_back(needs_check ? 1 : 0);
  }
  std::uint32_t find(const SmallSet& s) const noexcept { return by_size[s.size - 1].find(s); }
};

// Data key d is listed under item j when one of d's query sets is a subset
// of item j's set, the two have the same tag, and (for data keys marked
// `check`) accept(d, j) holds. Only the items' subsets that some data key
// asks for are recorded; each query's items are ordered by tag, so a data
// key reaches those of its own tag by binary search. Returns the lists of
// the items, in data-key order.
Grouped join_by_subsets(const TaggedSets& items, const Queries& q,
                        const std::function<bool(std::uint32_t, std::uint32_t)>& accept) {
  const auto nitems = static_cast<std::uint32_t>(items.sets.size());
  std::vector<KeyedEntry> pairs;
  pairs.reserve(nitems);
  for (std::uint32_t j = 0; j < nitems; ++j) {
    const SmallSet& s = items.sets[j];
    for (std::uint32_t mask = 1; mask < (1u << s.size); ++mask) {
      SmallSet sub;
      for (std::uint32_t i = 0; i < s.size; ++i) {
        if (mask & (1u << i)) sub.ids[sub.size++] = s.ids[i];
      }
      if (q.by_size[sub.size - 1].empty()) continue;
      const std::uint32_t id = q.find(sub);
      if (id != kNone) pairs.push_back({id, j});
    }
  }
  Grouped items_of_query = group_by_key(std::move(pairs), q.count);
  const auto tag_less = [&](std::uint32_t i, std::uint32_t j) { return items.tags[i] < items.tags[j]; };
  for (std::uint32_t id = 0; id < q.count; ++id) {
    const auto first = items_of_query.values.begin() + static_cast<std::ptrdiff_t>(items_of_query.offsets[id]);
    const auto last = items_of_query.values.begin() + static_cast<std::ptrdiff_t>(items_of_query.offsets[id + 1]);
    if (!std::is_sorted(first, last, tag_less)) std::stable_sort(first, last, tag_less);
  }

  std::vector<KeyedEntry> listed;
  listed.reserve(q.ids.size());
  std::vector<std::uint32_t> last_seen(nitems, 0);  // data key + 1 last listed per item
  const auto ndata = static_cast<std::uint32_t>(q.check.size());
  for (std::uint32_t d = 0; d < ndata; ++d) {
    const std::uint32_t tag = q.tag[d];
    for (std::uint64_t k = q.begin[d]; k < q.begin[d + 1]; ++k) {
      const auto list = items_of_query.list(q.ids[k]);
      const auto from = std::lower_bound(list.begin(), list.end(), tag, [&](std::uint32_t j, std::uint32_t t) {
        return items.tags[j] < t;
      });
      const auto to = std::upper_bound(from, list.end(), tag, [&](std::uint32_t t, std::uint32_t j) {
        return t < items.tags[j];
      });
      for (auto it = from; it != to; ++it) {
        const std::uint32_t j = *it;
        if (last_seen[j] == d + 1) continue;
        last_seen[j] = d + 1;
        if (q.check[d] && !accept(d, j)) continue;
        listed.push_back({j, d});
      }
    }
  }
  return group_by_key(std::move(listed), nitems);
}

// Numbers for names, in order of first sight.
class NameIds {
 public:
  std::uint32_t intern(std::string_view name) {
    return ids_.emplace(name, static_cast<std::uint32_t>(ids_.size())).first->second;
  }
  std::uint32_t find(std::string_view name) const {
    const auto it = ids_.find(name);
    return it == ids_.end() ? kNone : it->second;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// Whether two split keys share their first three names. Consecutive data
// keys often share their guides (one guide triple in several samples), so
// look-ups by guide are kept for the next data key.
bool same_guides(const std::array<std::string_view, 4>& p,
                 const std::array<std::string_view, 4>& q) noexcept {
  return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

// The r keys before the first that does not split into three parts, as sets
// of part numbers.
struct RKeys {
  NameIds names;
  TaggedSets items;
};

RKeys parse_r_keys(const CAVI& m) {
  RKeys k;
  k.items.sets.reserve(m.hash_r.size());
  for (const auto& e : m.hash_r) {
    const auto parts = split_exact<3>(e.key);
    if (!parts) break;
    const auto [p0, p1, p2] = *parts;
    k.items.sets.push_back(make_set(k.names.intern(p0), k.names.intern(p1), k.names.intern(p2)));
  }
  k.items.tags.assign(k.items.sets.size(), 0);
  return k;
}

// A data key asks for the set of its distinct guides: it is listed under
// every r key whose parts hold each of them. Every data key splits into four
// parts (checked before).
Grouped r_lists(const CAVI& m, const RKeys& k) {
  Queries q(m.hash_td.size());
  std::array<std::string_view, 4> prev{};
  SmallSet set;
  bool known = false;
  for (std::uint32_t d = 0; d < m.hash_td.size(); ++d) {
    const auto parts = *split_exact<4>(m.hash_td.entry(d).key);
    if (d == 0 || !same_guides(parts, prev)) {
      const std::uint32_t ia = k.names.find(parts[0]), ib = k.names.find(parts[1]),
                          ic = k.names.find(parts[2]);
      known = ia != kNone && ib != kNone && ic != kNone;
      if (known) set = make_set(ia, ib, ic);
      prev = parts;
    }
    if (known) q.add(set);
    q.close_data_key(0);
  }
  return join_by_subsets(k.items, q, nullptr);
}

// The s keys before the first whose split fails or whose genes are not all
// in gene_to_guide_map, as sets of gene numbers tagged by sample number;
// and, for each guide, the numbers of the genes (of these keys) whose lists
// hold it: the guide pool of an s key is the guides of its genes.
struct SKeys {
  NameIds samples;
  TaggedSets items;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> genes_of_guide;

  const std::vector<std::uint32_t>& genes_of(std::string_view guide) const {
    static const std::vector<std::uint32_t> kNoGenes;
    const auto it = genes_of_guide.find(guide);
    return it == genes_of_guide.end() ? kNoGenes : it->second;
  }
};

SKeys parse_s_keys(const CAVI& m) {
  SKeys k;
  k.items.sets.reserve(m.hash_s.size());
  k.items.tags.reserve(m.hash_s.size());
  std::unordered_map<std::size_t, std::uint32_t> gene_ids;  // by position in gene_to_guide_map
  std::vector<std::size_t> genes;                           // position per gene number
  std::array<std::string_view, 4> prev{};
  SmallSet set;
  for (const auto& e : m.hash_s) {
    const auto parts = split_exact<4>(e.key);
    if (!parts) break;
    // Consecutive s keys often name the same genes (one gene triple in
    // several samples).
    if (k.items.sets.empty() || !same_guides(*parts, prev)) {
      std::array<std::uint32_t, 3> ids{};
      bool known = true;
      for (std::size_t i = 0; i < 3 && known; ++i) {
        const std::size_t pos = m.gene_to_guide_map.position((*parts)[i]);
        known = pos != TextListMap::npos;
        if (!known) break;
        const auto it = gene_ids.emplace(pos, static_cast<std::uint32_t>(genes.size())).first;
        if (it->second == genes.size()) genes.push_back(pos);
        ids[i] = it->second;
      }
      if (!known) break;
      set = make_set(ids[0], ids[1], ids[2]);
      prev = *parts;
    }
    k.items.sets.push_back(set);
    k.items.tags.push_back(k.samples.intern((*parts)[3]));
  }
  for (std::uint32_t id = 0; id < genes.size(); ++id) {
    for (const std::string& g : m.gene_to_guide_map.entry(genes[id]).value) {
      auto& v = k.genes_of_guide[g];
      if (v.empty() || v.back() != id) v.push_back(id);  // ids ascend, so repeats are adjacent
    }
  }
  return k;
}

// Up to this many gene choices per data key are asked for one by one;
// beyond it the data key asks for the genes of one guide and tests each
// candidate.
constexpr std::size_t kMaxGeneChoices = 64;

// An s key of the data key's sample lists it when each guide has a gene
// among the key's genes, that is when the key's genes hold one choice of a
// gene per guide. Every data key splits into four parts (checked before).
Grouped s_lists(const CAVI& m, const SKeys& k) {
  using Genes = const std::vector<std::uint32_t>*;
  Queries q(m.hash_td.size());
  std::array<std::string_view, 4> prev{};
  Genes ga = nullptr, gb = nullptr, gc = nullptr;
  for (std::uint32_t d = 0; d < m.hash_td.size(); ++d) {
    const auto parts = *split_exact<4>(m.hash_td.entry(d).key);
    if (d == 0 || !same_guides(parts, prev)) {
      ga = &k.genes_of(parts[0]);
      gb = &k.genes_of(parts[1]);
      gc = &k.genes_of(parts[2]);
      prev = parts;
    }
    const std::uint32_t tag = k.samples.find(parts[3]);
    bool check = false;
    if (tag != kNone && !ga->empty() && !gb->empty() && !gc->empty()) {
      if (ga->size() * gb->size() * gc->size() <= kMaxGeneChoices) {
        for (const std::uint32_t x : *ga)
          for (const std::uint32_t y : *gb)
            for (const std::uint32_t z : *gc) q.add(make_set(x, y, z));
      } else {
        Genes fewest = ga;
        if (gb->size() < fewest->size()) fewest = gb;
        if (gc->size() < fewest->size()) fewest = gc;
        for (const std::uint32_t x : *fewest) q.add(make_set(x, x, x));
        check = true;
      }
    }
    q.close_data_key(tag, check);
  }
  const auto accept = [&](std::uint32_t d, std::uint32_t j) {
    const auto parts = *split_exact<4>(m.hash_td.entry(d).key);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& g = k.genes_of(parts[i]);
      if (std::none_of(g.begin(), g.end(), [&](std::uint32_t id) { return set_holds(k.items.sets[j], id); }))
        return false;
    }
    return true;
  };
  return join_by_subsets(k.items, q, accept);
}

}  // namespace

// In both walks below, the keys that were parsed (the first
// items.sets.size()) passed their own checks then; the first key that was
// not parsed fails them again here, which ends the call with its fault.

FamilyMap collect_all_r_keys(RecordTable& table) {
  const CAVI& m = table.model();
  const std::size_t n = m.hash_r.size();
  FamilyMap family;
  reserve_family(family, n);
  if (n == 0) return family;
  const RKeys keys = parse_r_keys(m);
  Grouped lists;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = m.hash_r.entry(i);
    if (i >= keys.items.sets.size() && !split_exact<3>(e.key)) raise_fault("Error collect_all_r_keys");
    if (i == 0) {
      // The selection for the first r key splits every data key.
      if (any_malformed_data_key(m)) raise_fault("Error collect_all_r_keys");
      lists = r_lists(m, keys);
    }
    finish_key(table, family, "update r : ", texts_of(Family::r), e.key, lists.list(i), run_of(lists, i),
               offset_1d(e.value, table.shapes().r_length));
  }
  family.entries = std::move(lists.values);
  return family;
}

FamilyMap collect_all_s_keys(RecordTable& table) {
  const CAVI& m = table.model();
  const std::size_t n = m.hash_s.size();
  FamilyMap family;
  reserve_family(family, n);
  if (n == 0) return family;
  const SKeys keys = parse_s_keys(m);
  Grouped lists;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = m.hash_s.entry(i);
    if (i >= keys.items.sets.size()) {
      const auto parts = split_exact<4>(e.key);
      if (!parts) raise_fault("Error collect_all_s_keys");
      for (std::size_t g = 0; g < 3; ++g) m.gene_to_guides((*parts)[g]);
    }
    if (i == 0) {
      // The selection for the first s key splits every data key.
      if (any_malformed_data_key(m)) raise_fault("Error collect_all_s_keys");
      lists = s_lists(m, keys);
    }
    finish_key(table, family, "update s : ", texts_of(Family::s), e.key, lists.list(i), run_of(lists, i),
               offset_2d(e.value.row, e.value.col, table.shapes().s_nrow, table.shapes().s_ncol));
  }
  family.entries = std::move(lists.values);
  return family;
}

// ---------------------------------------------------------------------------
// tau and mae
// ---------------------------------------------------------------------------

FamilyMap collect_all_tau_keys(RecordTable& table) {
  const CAVI& m = table.model();
  const auto n = static_cast<std::uint32_t>(m.hash_td.size());
  FamilyMap family;
  reserve_family(family, n);
  family.entries.reserve(n);
  for (std::uint32_t d = 0; d < n; ++d) {
    table.collect_all_keys(d, texts_of(Family::tau));
    family.keys.push_back(m.hash_td.entry(d).key);
    family.lists.push_back({d, 1});
    family.targets.push_back(table.positions[d].t);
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
    table.collect_all_keys(d, texts_of(Family::mae));
    family.entries.push_back(d);
  }
  family.keys.push_back(kMaeKey);
  family.lists.push_back({0, n});
  return family;
}

}  // namespace velkora
