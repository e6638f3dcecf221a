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
  // cannot start leaves its fault to build_ahead, which meets it when it
  // hands its pieces to the pool.
  FinderSchedule schedule;
  schedule.parallel = m.hash_td.size() > kPieceSize && running_worker_threads() >= 2;
  r_finder_.build(m.hash_r, names_, schedule, &r_key_forms_);
  s_finder_.build(m.hash_s, names_, schedule, &s_key_forms_);
  y_keys_.reserve(m.hash_y.size());
  for (std::size_t i = 0; i < m.hash_y.size(); ++i) {
    if (const auto parts = split_exact<2>(m.hash_y.entry(i).key))
      y_keys_.insert({names_.intern((*parts)[0]), names_.intern((*parts)[1])}, i);
  }
  // The guides of both name maps, so that every guide a data key can be
  // listed or built by has a number.
  for (const auto& e : m.gene_to_guide_map) {
    for (const std::string& guide : e.value) names_.intern(guide);
  }
  for (const auto& e : m.guide_to_gene_map) names_.intern(e.key);
  guide_genes_.resize(names_.size());
  for (const auto& e : m.guide_to_gene_map) {
    GuideGene& gg = guide_genes_[names_.find(e.key)];
    gg.gene = &e.value;
    gg.by_id = e.value.find('_') == std::string::npos;
    gg.gene_id = gg.by_id ? names_.find(e.value) : kNoName;
  }
}

const std::vector<DataKeyForm>& RecordTable::data_key_forms() {
  if (have_forms_) return forms_;
  forms_.resize(m_.hash_td.size());
  deterministic_reduce(
      forms_.size(), 0,
      [this](std::size_t begin, std::size_t end, int acc) {
        DataKeyFormReader read(names_);
        for (std::size_t d = begin; d < end; ++d) forms_[d] = read(m_.hash_td.entry(d).key);
        return acc;
      },
      [](int left, int) { return left; });
  have_forms_ = true;
  return forms_;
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

// The record builder's phases on texts, in the order of its checks; each
// failed check raises its fault.

void RecordTable::take_genes(const std::array<std::string_view, 3>& guides, GuideMemo& g) const {
  g.valid = false;
  for (std::size_t i = 0; i < 3; ++i) g.genes[i] = &m_.guide_to_gene(guides[i]);
  const auto ids = KeyFinder<3>::ids_of(names_, {*g.genes[0], *g.genes[1], *g.genes[2]});
  g.gene_ids.reset();
  if (ids) g.gene_ids = *ids;
}

std::size_t RecordTable::find_s_key(const GuideMemo& g, std::string_view sample, std::uint32_t sample_id,
                                    const RecordFaultTexts& texts) const {
  const std::size_t s =
      g.gene_ids ? s_finder_.find({(*g.gene_ids)[0], (*g.gene_ids)[1], (*g.gene_ids)[2], sample_id})
                 : s_finder_.find(m_.hash_s, names_, {*g.genes[0], *g.genes[1], *g.genes[2], sample});
  if (s == KeyFinder<4>::kMalformed) raise_fault("Error find_s_key in utility");
  if (s == KeyFinder<4>::kAbsent) raise_fault(texts.no_s_key);
  return s;
}

void RecordTable::take_guide_keys(const std::array<std::string_view, 3>& guides, const RecordFaultTexts& texts,
                                  GuideMemo& g) const {
  const std::size_t r = r_finder_.find(m_.hash_r, names_, guides);
  if (r == KeyFinder<3>::kMalformed) raise_fault("Error find_r_key in utility");
  if (r == KeyFinder<3>::kAbsent) raise_fault(texts.no_r_key);
  g.r = r;
  g.r_offset = offset_1d(m_.hash_r.entry(r).value, shapes_.r_length);
  const auto x_offset = [&](std::string_view guide) {
    const auto* e = m_.hash_x.find(guide);
    return e == nullptr ? kAbsentKey : offset_1d(e->value, shapes_.x_length);
  };
  g.x_offsets = {x_offset(guides[0]), x_offset(guides[1]), x_offset(guides[2])};
  g.guides = guides;
}

void RecordTable::take_y_offsets(const GuideMemo& g, std::string_view sample, std::uint32_t sample_id,
                                 WideRecordPositions& pos) const {
  std::uint64_t* const offsets[] = {&pos.gl, &pos.hl, &pos.fl};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& gene = *g.genes[i];
    const std::size_t y =
        y_position(gene, g.gene_ids ? (*g.gene_ids)[i] : kNoName, g.gene_ids.has_value(), sample, sample_id);
    if (y == IdTupleTable<2>::npos) raise_missing_key(join_key({gene, sample}), "hash_y");
    const auto& e = m_.hash_y.entry(y);
    *offsets[i] = offset_2d(e.value.row, e.value.col, shapes_.y_nrow, shapes_.y_ncol);
  }
}

WideRecordPositions RecordTable::guide_positions(const Cell& t, const GuideMemo& g) const noexcept {
  WideRecordPositions pos;
  pos.t = offset_2d(t.row, t.col, shapes_.tau_nrow, shapes_.tau_ncol);
  pos.gi = g.x_offsets[0];
  pos.hj = g.x_offsets[1];
  pos.fk = g.x_offsets[2];
  pos.r = g.r_offset;
  return pos;
}

void RecordTable::store(std::uint32_t d, WideRecordPositions pos, GuideMemo& g, std::size_t s) {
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
  built_[d] = 1;
  g.valid = true;
}

void RecordTable::build(std::uint32_t d, const RecordFaultTexts& texts, GuideMemo& g) {
  const auto& entry = m_.hash_td.entry(d);
  const auto parts = split_exact<4>(entry.key);
  if (!parts) raise_fault(texts.malformed);
  const std::array<std::string_view, 3> guides{(*parts)[0], (*parts)[1], (*parts)[2]};
  const std::string_view sample = (*parts)[3];

  // What depends on the guides alone is taken over from the last record
  // built when it has the same guides (one triple in several samples).
  const bool same = g.valid && g.guides == guides;
  if (!same) take_genes(guides, g);
  const std::uint32_t sample_id = names_.find(sample);  // a part of a split: holds no "_"
  const std::size_t s = find_s_key(g, sample, sample_id, texts);
  if (!same) take_guide_keys(guides, texts, g);

  WideRecordPositions pos = guide_positions(entry.value, g);
  take_y_offsets(g, sample, sample_id, pos);
  store(d, pos, g, s);
}

bool RecordTable::build_from_form(std::uint32_t d, const DataKeyForm& f, GuideMemo& g) {
  if (!f.four_parts) return false;
  // The guides' look-ups are taken over from the last record built with
  // the same guides, as in build.
  const bool same = g.valid && g.guide_ids == f.guides;
  if (!same) {
    g.valid = false;
    std::array<std::uint32_t, 3> gene_ids{};
    for (std::size_t i = 0; i < 3; ++i) {
      if (f.guides[i] == kNoName) return false;  // not a key of guide_to_gene_map
      const GuideGene& gg = guide_genes_[f.guides[i]];
      if (gg.gene == nullptr || !gg.by_id) return false;
      g.genes[i] = gg.gene;
      gene_ids[i] = gg.gene_id;
    }
    g.gene_ids = gene_ids;
  }
  const std::array<std::uint32_t, 3>& genes = *g.gene_ids;
  const std::size_t s = s_finder_.find({genes[0], genes[1], genes[2], f.sample});
  if (s == KeyFinder<4>::kMalformed || s == KeyFinder<4>::kAbsent) return false;
  if (!same) {
    const std::size_t r = r_finder_.find(f.guides);
    if (r == KeyFinder<3>::kMalformed || r == KeyFinder<3>::kAbsent) return false;
    g.r = r;
    g.r_offset = offset_1d(m_.hash_r.entry(r).value, shapes_.r_length);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto* e = m_.hash_x.find(names_.name(f.guides[i]));
      g.x_offsets[i] = e == nullptr ? kAbsentKey : offset_1d(e->value, shapes_.x_length);
    }
    g.guide_ids = f.guides;
  }

  WideRecordPositions pos = guide_positions(m_.hash_td.entry(d).value, g);
  std::uint64_t* const y_offsets[] = {&pos.gl, &pos.hl, &pos.fl};
  for (std::size_t i = 0; i < 3; ++i) {
    if (genes[i] == kNoName || f.sample == kNoName) return false;
    const std::size_t y = y_keys_.find({genes[i], f.sample});
    if (y == IdTupleTable<2>::npos) return false;
    const auto& e = m_.hash_y.entry(y);
    *y_offsets[i] = offset_2d(e.value.row, e.value.col, shapes_.y_nrow, shapes_.y_ncol);
  }
  store(d, pos, g, s);
  return true;
}

void RecordTable::build_ahead() {
  // Each piece of the pool's cut builds its data keys in order with a memo of
  // its own and counts the records it built.
  const std::vector<DataKeyForm>& forms = data_key_forms();
  const std::size_t before = static_cast<std::size_t>(std::count(built_.begin(), built_.end(), std::uint8_t{1}));
  const std::size_t built = deterministic_reduce(
      built_.size(), std::size_t{0},
      [&](std::size_t begin, std::size_t end, std::size_t acc) {
        GuideMemo memo;
        for (std::size_t d = begin; d < end; ++d) {
          if (!built_[d] && build_from_form(static_cast<std::uint32_t>(d), forms[d], memo)) ++acc;
        }
        return acc;
      },
      [](std::size_t left, std::size_t right) { return left + right; });
  // With every record built, build_record never builds again: the key
  // indexes are let go before the collectors need their memory.
  if (before + built == built_.size()) {
    all_built_ = true;
    r_finder_ = KeyFinder<3>{};
    s_finder_ = KeyFinder<4>{};
    y_keys_ = IdTupleTable<2>{};
    guide_genes_ = std::vector<GuideGene>{};
    memo_ = GuideMemo{};
  }
}

void RecordTable::collect_all_keys(std::span<const std::uint32_t> list,
                                   const RecordFaultTexts& texts) {
  if (all_built_) return;
  for (const std::uint32_t d : list) build_record(d, texts);
}

}  // namespace velkora
