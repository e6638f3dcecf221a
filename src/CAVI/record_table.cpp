// The record builder and the shapes its offsets are checked against.
#include "record_table.hpp"

#include <algorithm>
#include <utility>

#include "cavi.hpp"
#include "faults.hpp"
#include "utility.hpp"
#include "worker_pool.hpp"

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

bool needs_wide_offsets(const IndexShapes& s) noexcept {
  // Offsets are below the element count; the markers are the two largest.
  constexpr std::uint64_t kLimit = kOutsideAt<std::uint32_t>;
  const auto fits = [](std::uint64_t nrow, std::uint64_t ncol) {
    return nrow == 0 || ncol <= kLimit / nrow;
  };
  return !(fits(s.x_length, 1) && fits(s.y_nrow, s.y_ncol) && fits(s.r_length, 1) &&
           fits(s.s_nrow, s.s_ncol) && fits(s.tau_nrow, s.tau_ncol));
}

LookupRecord record_texts(const CAVI& m, const Lookup& lookup, std::uint32_t d) {
  const std::string_view key = m.hash_td.entry(d).key;
  // A built record's data key splits, its guides have genes and its y keys
  // are stored (the builder checked all three).
  const auto [a, b, c, l] = *split_exact<4>(key);
  LookupRecord rec{key, a, b, c, l, {}, {}, {}, {}, {}};
  const std::string_view guides[] = {a, b, c};
  std::string_view* y_roles[] = {&rec.gl, &rec.hl, &rec.fl};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string y_key = m.guide_to_gene_map.find(guides[i])->value;
    y_key += '_';
    y_key += l;
    *y_roles[i] = m.hash_y.entry(m.hash_y.position(y_key)).key;
  }
  rec.r = m.hash_r.entry(lookup.keys[d].r).key;
  rec.s = m.hash_s.entry(lookup.keys[d].s).key;
  return rec;
}

// ---------------------------------------------------------------------------
// The record builder
// ---------------------------------------------------------------------------

RecordTable::RecordTable(const CAVI& m, IndexShapes shapes, bool wide)
    : positions(wide ? 0 : m.hash_td.size()),
      wide_positions(wide ? m.hash_td.size() : 0),
      keys(m.hash_td.size()),
      m_(m),
      shapes_(shapes),
      built_(m.hash_td.size(), 0) {
  // The pool is used only where build_ahead starts it right after (a table
  // of more than one piece of data keys) and only when it runs: a pool that
  // cannot start leaves its fault to build_ahead, as before.
  FinderSchedule schedule;
  schedule.parallel = m.hash_td.size() > kPieceSize && running_worker_threads() >= 2;
  r_finder_.build(m.hash_r, names_, schedule);
  s_finder_.build(m.hash_s, names_, schedule);
  y_keys_.reserve(m.hash_y.size());
  for (std::size_t i = 0; i < m.hash_y.size(); ++i) {
    if (const auto parts = split_exact<2>(m.hash_y.entry(i).key))
      y_keys_.insert({names_.intern((*parts)[0]), names_.intern((*parts)[1])}, i);
  }
}

std::size_t RecordTable::y_position(const std::string& gene, std::uint32_t gene_id, bool by_id,
                                    std::string_view sample, std::uint32_t sample_id) const {
  if (!by_id) {
    // The gene holds "_": the key has more than two parts, so only its text
    // can find it.
    std::string key = gene;
    key += '_';
    key += sample;
    return m_.hash_y.position(key);
  }
  // gene "_" sample has two parts: if stored, it is in y_keys_.
  if (gene_id == kNoName || sample_id == kNoName) return IdTupleTable<2>::npos;
  return y_keys_.find({gene_id, sample_id});
}

template <bool kRaise>
bool RecordTable::build(std::uint32_t d, const RecordFaultTexts* texts, GuideMemo& g) {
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
    const auto ids = KeyFinder<3>::ids_of(names_, {*g.genes[0], *g.genes[1], *g.genes[2]});
    g.gene_ids.reset();
    if (ids) g.gene_ids = *ids;
  }
  const std::string& ga = *g.genes[0];
  const std::string& gb = *g.genes[1];
  const std::string& gc = *g.genes[2];
  const std::uint32_t sample_id = names_.find(l);  // a part of a split: holds no "_"
  const std::size_t s = g.gene_ids ? s_finder_.find({(*g.gene_ids)[0], (*g.gene_ids)[1], (*g.gene_ids)[2], sample_id})
                                   : s_finder_.find(m_.hash_s, names_, {ga, gb, gc, l});
  if (s == KeyFinder<4>::kMalformed || s == KeyFinder<4>::kAbsent) {
    if constexpr (kRaise) {
      if (s == KeyFinder<4>::kMalformed) raise_fault("Error find_s_key in utility");
      raise_fault(texts->no_s_key);
    }
    return false;
  }
  if (!same) {
    const std::size_t r = r_finder_.find(m_.hash_r, names_, {a, b, c});
    if (r == KeyFinder<3>::kMalformed || r == KeyFinder<3>::kAbsent) {
      if constexpr (kRaise) {
        if (r == KeyFinder<3>::kMalformed) raise_fault("Error find_r_key in utility");
        raise_fault(texts->no_r_key);
      }
      return false;
    }
    g.r = r;
    g.r_offset = offset_1d(m_.hash_r.entry(r).value, shapes_.r_length);
    const auto x_offset = [&](std::string_view guide) {
      const auto* e = m_.hash_x.find(guide);
      return e == nullptr ? kAbsentKey : offset_1d(e->value, shapes_.x_length);
    };
    g.x_offsets = {x_offset(a), x_offset(b), x_offset(c)};
    g.guides = {a, b, c};
  }

  WideRecordPositions pos;
  pos.t = offset_2d(entry.value.row, entry.value.col, shapes_.tau_nrow, shapes_.tau_ncol);
  pos.gi = g.x_offsets[0];
  pos.hj = g.x_offsets[1];
  pos.fk = g.x_offsets[2];

  const auto y_key = [&](std::size_t i, std::uint64_t& offset) {
    const std::string& gene = *g.genes[i];
    const std::size_t y = y_position(gene, g.gene_ids ? (*g.gene_ids)[i] : kNoName, g.gene_ids.has_value(), l,
                                     sample_id);
    if (y == IdTupleTable<2>::npos) {
      if constexpr (kRaise) raise_missing_key(join_key({gene, l}), "hash_y");
      return false;
    }
    const auto& e = m_.hash_y.entry(y);
    offset = offset_2d(e.value.row, e.value.col, shapes_.y_nrow, shapes_.y_ncol);
    return true;
  };
  if (!y_key(0, pos.gl) || !y_key(1, pos.hl) || !y_key(2, pos.fl)) return false;

  pos.r = g.r_offset;
  const auto& se = m_.hash_s.entry(s);
  pos.s = offset_2d(se.value.row, se.value.col, shapes_.s_nrow, shapes_.s_ncol);

  const std::pair<std::uint64_t, RoleBit> bits[] = {
      {pos.t, kRoleT},   {pos.gi, kRoleGi}, {pos.hj, kRoleHj}, {pos.fk, kRoleFk}, {pos.gl, kRoleGl},
      {pos.hl, kRoleHl}, {pos.fl, kRoleFl}, {pos.r, kRoleR},   {pos.s, kRoleS},
  };
  pos.readable = 0;
  for (const auto& [offset, bit] : bits) {
    if (is_readable(offset)) pos.readable |= bit;
  }
  if (wide_positions.empty())
    positions[d] = convert_positions<std::uint32_t>(pos);
  else
    wide_positions[d] = pos;
  // Maps of more than 2^32 keys are beyond the name-number tables already.
  keys[d] = {static_cast<std::uint32_t>(g.r), static_cast<std::uint32_t>(s)};
  g.valid = true;
  built_[d] = 1;
  return true;
}
template bool RecordTable::build<true>(std::uint32_t, const RecordFaultTexts*, GuideMemo&);

void RecordTable::build_ahead() {
  // Each piece of the pool's cut builds its data keys in order with a memo of
  // its own and counts the records it built.
  const std::size_t before = static_cast<std::size_t>(std::count(built_.begin(), built_.end(), std::uint8_t{1}));
  const std::size_t built = deterministic_reduce(
      built_.size(), std::size_t{0},
      [this](std::size_t begin, std::size_t end, std::size_t acc) {
        GuideMemo memo;
        for (std::size_t d = begin; d < end; ++d) {
          if (!built_[d] && build<false>(static_cast<std::uint32_t>(d), nullptr, memo)) ++acc;
        }
        return acc;
      },
      [](std::size_t left, std::size_t right) { return left + right; });
  // With every record built, collect_all_keys never builds again: the key
  // indexes are let go before the collectors need their memory.
  if (before + built == built_.size()) {
    all_built_ = true;
    names_ = NameIds{};
    r_finder_ = KeyFinder<3>{};
    s_finder_ = KeyFinder<4>{};
    y_keys_ = IdTupleTable<2>{};
    memo_ = GuideMemo{};
  }
}

void RecordTable::collect_all_keys(std::span<const std::uint32_t> list,
                                   const RecordFaultTexts& texts) {
  if (all_built_) return;
  for (const std::uint32_t d : list) collect_all_keys(d, texts);
}

}  // namespace velkora
