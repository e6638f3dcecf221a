// The record builder and the shapes its offsets are checked against.
#include "record_table.hpp"

#include <utility>

#include "cavi.hpp"
#include "faults.hpp"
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
template bool RecordTable::build<true>(std::uint32_t, const RecordFaultTexts*);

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

}  // namespace velkora
