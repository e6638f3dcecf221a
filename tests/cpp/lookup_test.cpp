// build_lookup on hand-made screens: which data keys each family lists, the
// records and their resolved positions, the printed lines, and which fault
// ends the call at which moment (leaving `lookup` empty).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lookup_functions.hpp"
#include "lookup_literal.hpp"
#include "model_fixture.hpp"
#include "record_table.hpp"
#include "synthetic_screen.hpp"
#include "utility.hpp"

namespace velkora::testing {
namespace {

// A consistent small screen: each guide maps to the first gene listing it,
// every gene has a y key in every sample, every data key of four parts has an
// r key and an s key (names sorted), and the given x keys (default: every
// guide). Extra keys come first in their maps.
struct Screen {
  // Ordered gene-to-guides pairs. Gene order fixes the y key rows and the order of the default x
  // keys.
  std::vector<std::pair<std::string, TextList>> genes;
  std::vector<std::string> samples;
  std::vector<std::string> data_keys;
  std::vector<std::string> x_keys;
  // When true, every guide is appended after x_keys in gene order; with_x turns this off.
  bool default_x_keys = true;
  // Placed before the generated r and s keys, so literal_find's map-order scan meets them first.
  std::vector<std::string> extra_r, extra_s;

  ModelInputs inputs() const {
    ModelInputs in;
    in.gene_to_guide_map = genes;
    for (const auto& [g, guides] : genes)
      for (const auto& u : guides) in.guide_to_gene_map.emplace_back(u, g);
    std::vector<std::string> xs = x_keys;
    if (default_x_keys) {
      for (const auto& [g, guides] : genes) xs.insert(xs.end(), guides.begin(), guides.end());
    }
    // x value i is the key's position, so all_x gets one slot per x key.
    for (std::size_t i = 0; i < xs.size(); ++i) in.hash_x.emplace_back(xs[i], i);
    for (std::size_t i = 0; i < genes.size(); ++i)
      for (std::size_t k = 0; k < samples.size(); ++k)
        in.hash_y.emplace_back(genes[i].first + "_" + samples[k], Cell{i, k});
    for (std::size_t i = 0; i < data_keys.size(); ++i) in.hash_td.emplace_back(data_keys[i], Cell{i, 0});
    std::vector<std::string> r = extra_r, s = extra_s;
    // Returns the first gene listing the guide, or ? when none does.
    const auto gene_of = [&](std::string_view u) -> std::string {
      for (const auto& [g, guides] : genes)
        for (const auto& v : guides)
          if (v == u) return g;
      return "?";
    };
    for (const auto& d : data_keys) {
      const auto p = split_exact<4>(d);
      // Data keys that do not split into four parts get no r or s key, so malformed keys can be
      // added without upsetting the generated maps.
      if (!p) continue;
      std::array<std::string, 3> u{std::string((*p)[0]), std::string((*p)[1]), std::string((*p)[2])};
      std::array<std::string, 3> g{gene_of(u[0]), gene_of(u[1]), gene_of(u[2])};
      // Example: D_A_B_S2 in letters gives r key A_B_D and s key G1_G1_G2_S2, since the guides and
      // the genes G2, G1, G1 are sorted separately.
      std::sort(u.begin(), u.end());
      std::sort(g.begin(), g.end());
      r.push_back(join_key({u[0], u[1], u[2]}));
      s.push_back(join_key({g[0], g[1], g[2], (*p)[3]}));
    }
    for (std::size_t i = 0; i < r.size(); ++i) in.hash_r.emplace_back(r[i], i);
    for (std::size_t i = 0; i < s.size(); ++i) in.hash_s.emplace_back(s[i], Cell{i, 0});
    // Called last, so the arrays match the final key counts.
    size_arrays(in);
    return in;
  }
};

// Returns the data keys of the records listed under the first matching key. The two bracketed
// markers are never real data keys, so they fail any expected list. For per-data-key families, key
// i is data key i.
std::vector<std::string> list_of(const CAVI& m, Family f, std::string_view key) {
  const auto index = m.lookup.read();
  const FamilyMap* family = index->find(f);
  if (family == nullptr) return {"(family missing)"};
  for (std::size_t i = 0; i < family->size(); ++i) {
    if ((family->per_data_key ? std::string_view(m.hash_td.entry(i).key) : family->keys[i]) != key) continue;
    std::vector<std::string> out;
    for (const std::uint32_t e : family->list(i)) out.emplace_back(record_texts(m, *index, e).t);
    return out;
  }
  return {"(key missing)"};
}

// An empty string means no fault, so a fault with an empty message would look like success here.
std::string build_fault(CAVI& m) {
  try {
    m.build_lookup();
  } catch (const Fault& e) {
    return e.message();
  }
  return {};
}

// Guides A, AB, B in G1, D in G2, E in G3; samples S1, S2 and SA.
Screen letters(std::vector<std::string> data_keys) {
  // With default x keys this gives A, AB, B, D and E. AB contains A and the sample SA contains A,
  // which several cases rely on.
  Screen s;
  s.genes = {{"G1", {"A", "AB", "B"}}, {"G2", {"D"}}, {"G3", {"E"}}};
  s.samples = {"S1", "S2", "SA"};
  s.data_keys = std::move(data_keys);
  return s;
}

struct ListCase {
  const char* name;
  Screen screen;
  Family family;
  std::string key;
  std::vector<std::string> want;
};

class LookupLists : public ::testing::TestWithParam<ListCase> {};

// The build must succeed, and then the exact list is compared, order and repeats included.
TEST_P(LookupLists, ListsTheRightDataKeysInMapOrder) {
  const ListCase& c = GetParam();
  auto m = make_model(c.screen.inputs());
  ASSERT_EQ(build_fault(*m), "");
  EXPECT_EQ(list_of(*m, c.family, c.key), c.want);
}

// Replaces the default x keys entirely with the given ones.
Screen with_x(Screen s, std::vector<std::string> x) {
  s.x_keys = std::move(x);
  s.default_x_keys = false;
  return s;
}
Screen with_genes(Screen s, std::vector<std::pair<std::string, TextList>> genes) {
  s.genes = std::move(genes);
  return s;
}
Screen with_samples(Screen s, std::vector<std::string> samples) {
  s.samples = std::move(samples);
  return s;
}
Screen with_r(Screen s, std::vector<std::string> r) {
  s.extra_r = std::move(r);
  return s;
}
Screen with_s(Screen s, std::vector<std::string> keys) {
  s.extra_s = std::move(keys);
  return s;
}

// For the first case, x key A lists AB_B_B_S1 (A inside AB), B_B_B_SA (A inside the sample SA) and
// B_D_A_S1, but not B_B_B_S1. r_membership_by_guide lists A_A_A_S1 under A_B_D because each part
// only has to be one of A, B and D. s_sample_named_like_a_guide lists D_D_D_A, but not A_D_D_A,
// because A is not a G2 guide, and not D_D_D_AB, because its sample differs.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupLists,
    ::testing::Values(
        ListCase{"x_key_inside_longer_names",
                 letters({"AB_B_B_S1", "B_B_B_SA", "B_B_B_S1", "B_D_A_S1"}), Family::x, "A",
                 {"AB_B_B_S1", "B_B_B_SA", "B_D_A_S1"}},
        ListCase{"x_key_twice_in_a_data_key_listed_once", letters({"A_D_A_S1", "D_D_D_S1"}),
                 Family::x, "A", {"A_D_A_S1"}},
        ListCase{"empty_x_key_lists_every_data_key",
                 with_x(letters({"D_D_D_S1", "A_B_E_S2"}), {"", "A"}), Family::x, "",
                 {"D_D_D_S1", "A_B_E_S2"}},
        ListCase{"x_key_matching_nothing", with_x(letters({"D_D_D_S1"}), {"Q", "A"}), Family::x,
                 "Q", {}},
        ListCase{"x_key_with_separator", with_x(letters({"D_E_D_S1", "E_D_D_S1"}), {"D_E"}),
                 Family::x, "D_E", {"D_E_D_S1"}},
        ListCase{"y_lists_each_guide_run_in_turn",
                 letters({"D_A_D_S1", "B_D_D_S2", "A_B_D_S1", "D_D_D_S1"}), Family::y, "G1_S2",
                 // the data keys containing A, then those containing AB (none), then B
                 {"D_A_D_S1", "A_B_D_S1", "B_D_D_S2", "A_B_D_S1"}},
        ListCase{"y_same_lists_for_every_sample", letters({"D_A_D_S1", "B_D_D_S2"}), Family::y,
                 "G1_S1", {"D_A_D_S1", "B_D_D_S2"}},
        ListCase{"y_gene_naming_a_guide_twice",
                 with_genes(letters({"D_A_D_S1", "E_E_E_S1"}), {{"G1", {"A", "A"}}, {"G2", {"D"}}, {"G3", {"E"}}}),
                 Family::y, "G1_S1", {"D_A_D_S1", "D_A_D_S1"}},
        ListCase{"y_gene_without_guides",
                 with_genes(letters({"D_D_D_S1"}), {{"G0", {}}, {"G2", {"D"}}}), Family::y,
                 "G0_S1", {}},
        ListCase{"y_empty_guide_name_lists_everything",
                 with_genes(letters({"D_D_D_S1", "E_E_E_S2"}), {{"G2", {"D"}}, {"G3", {"E"}}, {"G0", {""}}}),
                 Family::y, "G0_S2", {"D_D_D_S1", "E_E_E_S2"}},
        ListCase{"y_key_with_empty_sample",
                 with_samples(letters({"D_D_D_", "D_D_D_S1"}), {"", "S1"}), Family::y, "G2_",
                 {"D_D_D_", "D_D_D_S1"}},
        ListCase{"r_membership_by_guide",
                 with_r(letters({"A_B_D_S1", "D_A_B_S2", "A_B_E_S1", "A_A_A_S1"}), {"A_B_D"}),
                 Family::r, "A_B_D", {"A_B_D_S1", "D_A_B_S2", "A_A_A_S1"}},
        ListCase{"r_repeated_part",
                 with_r(letters({"B_B_B_S1", "A_B_A_S2", "A_B_D_S1"}), {"A_A_B"}), Family::r,
                 "A_A_B", {"B_B_B_S1", "A_B_A_S2"}},
        ListCase{"r_no_partial_name_match", with_r(letters({"AB_B_B_S1", "A_B_B_S1"}), {"A_B_B"}),
                 Family::r, "A_B_B", {"A_B_B_S1"}},
        ListCase{"s_pool_and_sample",
                 with_s(with_genes(letters({"A_B_D_S1", "D_B_A_S1", "A_B_D_S2", "A_B_E_S1", "A_A_A_S1"}),
                                   {{"G1", {"A"}}, {"G2", {"B"}}, {"G3", {"D"}}, {"G4", {"E"}}}),
                        {"G1_G2_G3_S1"}),
                 Family::s, "G1_G2_G3_S1", {"A_B_D_S1", "D_B_A_S1", "A_A_A_S1"}},
        ListCase{"s_one_gene_three_times",
                 with_s(letters({"A_B_AB_S1", "A_B_D_S1", "B_B_B_S2", "B_A_A_S1"}), {"G1_G1_G1_S1"}),
                 Family::s, "G1_G1_G1_S1", {"A_B_AB_S1", "B_A_A_S1"}},
        ListCase{"s_sample_named_like_a_guide",
                 with_samples(with_s(letters({"D_D_D_A", "A_D_D_A", "D_D_D_AB"}), {"G2_G2_G2_A"}),
                              {"A", "AB"}),
                 Family::s, "G2_G2_G2_A", {"D_D_D_A"}},
        ListCase{"s_empty_sample_part",
                 with_samples(with_s(letters({"D_D_D_", "D_D_D_S1"}), {"G2_G2_G2_"}), {"", "S1"}),
                 Family::s, "G2_G2_G2_", {"D_D_D_"}},
        ListCase{"tau_one_record_each", letters({"D_D_D_S1", "E_E_E_S1"}), Family::tau,
                 "E_E_E_S1", {"E_E_E_S1"}},
        ListCase{"mae_every_data_key_in_map_order", letters({"E_E_E_S1", "D_D_D_S1", "A_A_A_S2"}),
                 Family::mae, "all", {"E_E_E_S1", "D_D_D_S1", "A_A_A_S2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without data keys, the x, y, r and s families still hold keys (from the guides, the genes with
// their samples, and the extra r and s keys), each with an empty list. tau has no keys and mae
// keeps its single key all.
TEST(Lookup, EmptyDataKeysGiveEmptyListsAndAllSixFamilies) {
  Screen s = letters({});
  s.extra_r = {"A_B_D"};
  s.extra_s = {"G1_G2_G3_S1"};
  auto m = make_model(s.inputs());
  ASSERT_EQ(build_fault(*m), "");
  const auto index = m->lookup.read();
  for (std::size_t f = 0; f < 4; ++f) {
    const FamilyMap& family = *index->families[f];
    EXPECT_GT(family.size(), 0u);
    for (std::size_t i = 0; i < family.size(); ++i) EXPECT_TRUE(family.list(i).empty());
  }
  EXPECT_EQ(index->find(Family::tau)->size(), 0u);
  ASSERT_EQ(index->find(Family::mae)->size(), 1u);
  EXPECT_EQ(index->find(Family::mae)->keys[0], "all");
  EXPECT_TRUE(index->find(Family::mae)->list(0).empty());
}

TEST(Lookup, EmptyMapsGiveEmptyFamilies) {
  ModelInputs in;
  // debug is on, yet nothing is printed: with no keys no family writes a debug line, and verbose
  // stays off.
  in.debug = true;
  auto m = make_model(std::move(in));
  StringOutput out;
  m->set_output(out);
  ASSERT_EQ(build_fault(*m), "");
  EXPECT_EQ(out.text(), "");
  const auto index = m->lookup.read();
  for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(index->families[f]->size(), 0u) << f;
  EXPECT_EQ(index->families[5]->size(), 1u);
}

TEST(Lookup, RecordsFollowTheDataKeyNotTheListingKey) {
  // D_A_B_S2 is listed under x key A (second guide) and r key A_B_D; its
  // record holds its own parts, the stored y keys and the stored r and s
  // keys found for its own names in another order.
  Screen s = letters({"D_A_B_S2", "A_A_A_S1"});
  // The extra keys come first. B_D_A and A_B_D both match the guides of D_A_B_S2, and A_B_D wins
  // as the first in map order. G2_G1_G1_S2 is the exact candidate built from the genes in data key
  // order.
  s.extra_r = {"A_B_D", "B_D_A", "A_A_A"};
  s.extra_s = {"G2_G1_G1_S2"};
  auto m = make_model(s.inputs());
  ASSERT_EQ(build_fault(*m), "");
  const auto index = m->lookup.read();
  // Found again from the data keys: views into the model's own keys.
  const LookupRecord r = record_texts(*m, *index, 0);
  EXPECT_EQ(std::vector<std::string_view>({r.t, r.gi, r.hj, r.fk, r.l, r.gl, r.hl, r.fl, r.r, r.s}),
            std::vector<std::string_view>({"D_A_B_S2", "D", "A", "B", "S2", "G2_S2", "G1_S2", "G1_S2",
                                           "A_B_D", "G2_G1_G1_S2"}));
  // Views into the model's own keys.
  EXPECT_EQ(r.t.data(), m->hash_td.entry(0).key.data());
  EXPECT_EQ(r.gl.data(), m->hash_y.find("G2_S2")->key.data());
  // A_A_A is the exact candidate for A_A_A_S1.
  EXPECT_EQ(record_texts(*m, *index, 1).r, "A_A_A");
  const FamilyMap& x = *index->find(Family::x);
  EXPECT_EQ(x.keys[0], "A");
  // A is the first default x key and is found in both data keys, which are listed as records 0 and
  // 1 in map order.
  EXPECT_EQ(std::vector<std::uint32_t>(x.list(0).begin(), x.list(0).end()), (std::vector<std::uint32_t>{0, 1}));
}

TEST(Lookup, PositionsAndMarkers) {
  // x: A at 0, B at 7 (outside length 2), C has no x key. y: G1_S1 at
  // (0, 1) is outside 2 x 1 although the flat offset 1 would fit; G1_S2 at
  // (1, 0). Data keys at (0, 0) and (0, 3) of a 2 x 1 tau shape. r: C_B_A at
  // 0, A_A_A at 1 (outside length 1). s: (0, 0) and (0, 1) of 1 x 2.
  ModelInputs in;
  in.gene_to_guide_map = {{"G1", {"A", "B", "C"}}};
  in.guide_to_gene_map = {{"A", "G1"}, {"B", "G1"}, {"C", "G1"}};
  in.hash_x = {{"A", 0}, {"B", 7}};
  in.hash_y = {{"G1_S1", {0, 1}}, {"G1_S2", {1, 0}}};
  in.hash_td = {{"A_B_C_S1", {0, 0}}, {"A_A_A_S2", {0, 3}}};
  in.hash_r = {{"C_B_A", 0}, {"A_A_A", 1}};
  in.hash_s = {{"G1_G1_G1_S1", {0, 0}}, {"G1_G1_G1_S2", {0, 1}}};
  in.all_x_nrow = 2;
  in.all_y_nrow = 2;
  in.all_y_ncol = 1;
  in.all_r_nrow = 1;
  in.all_s_nrow = 1;
  in.all_s_ncol = 2;
  in.all_tau_nrow = 2;
  in.all_tau_ncol = 1;
  in.all_x = in.all_xx = {0, 0};
  in.all_y = in.all_yy = {0, 0};
  in.all_r = in.all_rr = {0};
  in.all_s = in.all_ss = {0, 0};
  in.all_tau = in.all_alpha = in.all_beta = in.all_D = {1, 1};
  auto m = make_model(std::move(in));
  ASSERT_EQ(build_fault(*m), "");
  const auto index = m->lookup.read();
  ASSERT_FALSE(index->wide());
  // Record 0 (A_B_C_S1): t (0, 0) gives 0, A gives 0, B at 7 is outside, and C is absent. All
  // three y keys are G1_S1, which is outside. r C_B_A matches the sorted names at 0, and s at (0,
  // 0) gives 0.
  const WideRecordPositions p = wide_positions_of(*index, 0);
  EXPECT_EQ(std::vector<std::uint64_t>({p.t, p.gi, p.hj, p.fk, p.gl, p.hl, p.fl, p.r, p.s}),
            std::vector<std::uint64_t>({0, 0, kOutsideShape, kAbsentKey, kOutsideShape, kOutsideShape,
                                        kOutsideShape, 0, 0}));
  EXPECT_EQ(p.readable, kRoleT | kRoleGi | kRoleR | kRoleS);
  // Record 1 (A_A_A_S2): t (0, 3) has column 3 with only 1 column. y key G1_S2 at (1, 0) gives 1 x
  // 1 + 0 = 1. r A_A_A at 1 is past length 1, and s (0, 1) in 1 x 2 gives 1.
  const WideRecordPositions q = wide_positions_of(*index, 1);
  EXPECT_EQ(std::vector<std::uint64_t>({q.t, q.gi, q.hj, q.fk, q.gl, q.hl, q.fl, q.r, q.s}),
            std::vector<std::uint64_t>({kOutsideShape, 0, 0, 0, 1, 1, 1, kOutsideShape, 1}));
  EXPECT_EQ(q.readable, kRoleGi | kRoleHj | kRoleFk | kRoleGl | kRoleHl | kRoleFl | kRoleS);
  // Targets follow each map's order and use the same rules as the record offsets.
  EXPECT_EQ(index->find(Family::x)->targets, (std::vector<std::uint64_t>{0, kOutsideShape}));
  EXPECT_EQ(index->find(Family::y)->targets, (std::vector<std::uint64_t>{kOutsideShape, 1}));
  EXPECT_EQ(index->find(Family::r)->targets, (std::vector<std::uint64_t>{0, kOutsideShape}));
  EXPECT_EQ(index->find(Family::s)->targets, (std::vector<std::uint64_t>{0, 1}));
  // The tau family's targets are its records' "t" offsets.
  EXPECT_TRUE(index->find(Family::tau)->per_data_key);
  EXPECT_TRUE(index->find(Family::tau)->targets.empty());
  EXPECT_TRUE(index->find(Family::mae)->targets.empty());
}

// Offsets are 32-bit while every array has at most kOutsideAt<uint32_t>
// elements, so that the largest offset stays below both markers.
TEST(Lookup, OffsetWidthFollowsTheLargestArray) {
  constexpr std::uint64_t k = kOutsideAt<std::uint32_t>;
  constexpr IndexShapes one{1, 1, 1, 1, 1, 1, 1, 1};
  struct Case {
    const char* name;
    // Member pointers pick which two fields of an all-ones shape a case changes; one-field cases
    // name the same field twice.
    std::uint64_t IndexShapes::*a;
    std::uint64_t a_value;
    std::uint64_t IndexShapes::*b;
    std::uint64_t b_value;
    bool wide;
  };
  // The y cases show that the product of rows and columns decides, not either alone. s_empty_rows
  // has zero elements despite its 2^40 rows. tau's 2^40 x 2^40 overflows 64 bits and must still
  // count as wide rather than wrap to a small count.
  const Case cases[] = {
      {"all_small", &IndexShapes::x_length, 1, &IndexShapes::x_length, 1, false},
      {"x_at_limit", &IndexShapes::x_length, k, &IndexShapes::x_length, k, false},
      {"x_over_limit", &IndexShapes::x_length, k + 1, &IndexShapes::x_length, k + 1, true},
      {"r_over_limit", &IndexShapes::r_length, k + 1, &IndexShapes::r_length, k + 1, true},
      {"y_just_fits", &IndexShapes::y_nrow, 65536, &IndexShapes::y_ncol, 65535, false},
      {"y_over", &IndexShapes::y_nrow, 65536, &IndexShapes::y_ncol, 65536, true},
      {"s_empty_rows", &IndexShapes::s_nrow, std::uint64_t{1} << 40, &IndexShapes::s_ncol, 0, false},
      {"tau_product_overflows", &IndexShapes::tau_nrow, std::uint64_t{1} << 40, &IndexShapes::tau_ncol,
       std::uint64_t{1} << 40, true},
  };
  for (const Case& c : cases) {
    IndexShapes s = one;
    s.*c.a = c.a_value;
    s.*c.b = c.b_value;
    EXPECT_EQ(needs_wide_offsets(s), c.wide) << c.name;
  }
}

// The record builder with 64-bit offsets finds what it finds with 32-bit
// ones: the same offsets, markers and r and s keys for every data key.
TEST(Lookup, WideRecordsHoldTheSameOffsets) {
  CaviInputs in = bench::make_screen({.genes = 15, .samples = 3, .triples = 300, .seed = 5});
  // Clearing hash_x turns every gi, hj and fk offset into the absent marker, so the markers are
  // compared too.
  in.hash_x = KeyMap<std::uint64_t>{};  // x markers too: no guide has an x key
  auto m = bench::build_screen_model(std::move(in));
  m->build_lookup();
  const auto index = m->lookup.read();
  // With true the table fills only wide_positions, as the next two checks show.
  RecordTable wide(*m, read_index_shapes(*m), true);
  wide.build_ahead();
  EXPECT_TRUE(wide.positions.empty());
  ASSERT_EQ(wide.wide_positions.size(), m->hash_td.size());
  for (std::size_t d = 0; d < m->hash_td.size(); ++d) {
    const WideRecordPositions p = wide.wide_positions[d];
    const WideRecordPositions q = wide_positions_of(*index, d);
    EXPECT_EQ(std::make_tuple(p.t, p.gi, p.hj, p.fk, p.gl, p.hl, p.fl, p.r, p.s, p.readable),
              std::make_tuple(q.t, q.gi, q.hj, q.fk, q.gl, q.hl, q.fl, q.r, q.s, q.readable));
    // The r and s keys chosen for each data key must agree as well.
    EXPECT_EQ(std::make_pair(wide.keys[d].r, wide.keys[d].s), std::make_pair(index->keys[d].r, index->keys[d].s));
  }
}

TEST(Lookup, ManyOrLongXKeysMatchThePlainScan) {
  // 20000 x keys of 16 bytes over 60 letters make an automaton too large for
  // the byte table, and pieces of the guides make the scan fall back along
  // its failure links; a guide holding every byte but "_", with the x keys "_"
  // and that guide, needs all 257 byte classes.
  std::mt19937 rng(7);
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567";
  const auto word = [&](std::size_t n) {
    std::string w;
    for (std::size_t i = 0; i < n; ++i) w += letters[rng() % letters.size()];
    return w;
  };
  Screen many;
  many.samples = {"S1", "S2"};
  std::vector<std::string> guides;
  for (int i = 0; i < 12; ++i) guides.push_back(word(6));
  many.genes = {{"G1", TextList(guides.begin(), guides.begin() + 6)},
                {"G2", TextList(guides.begin() + 6, guides.end())}};
  // Each data key picks three of the twelve guides and a sample at random.
  for (int i = 0; i < 40; ++i)
    many.data_keys.push_back(join_key({guides[rng() % 12], guides[rng() % 12], guides[rng() % 12],
                                       many.samples[rng() % 2]}));
  many.default_x_keys = false;
  for (int i = 0; i < 20000; ++i) many.x_keys.push_back(word(16));
  for (const auto& g : guides) {
    // The scan of g follows "ab#" to "ab", then must fall back to "bcd".
    many.x_keys.push_back(g.substr(0, 2) + "#");
    many.x_keys.push_back(g.substr(1, 3));
  }

  std::string every;
  // Leaving out _ keeps this guide a single part when keys are split on it.
  for (int b = 0; b < 256; ++b) {
    if (b != '_') every += static_cast<char>(b);
  }
  Screen bytes;
  bytes.samples = {"S1"};
  bytes.genes = {{"G1", {every, "A"}}};
  // The first data key splits into every, A, every and S1.
  bytes.data_keys = {join_key({every, "A", every, "S1"}), "A_A_A_S1"};
  bytes.default_x_keys = false;
  // x keys include _ and A_A, which cross part boundaries, and a single NUL byte.
  bytes.x_keys = {every, "_", std::string(1, '\0'), "A_A"};

  for (const Screen* sc : {&many, &bytes}) {
    auto m = make_model(sc->inputs());
    // The whole index is checked against the literal build, not only the x family.
    expect_same_as_literal(*m, sc == &many ? "many x keys" : "every byte");
    EXPECT_TRUE(m->lookup.read()->families[0].has_value());
  }
}

// --- printed lines ---

const char* const kPhaseLines[] = {"Extracting references for speed up.\n", "Extracting x values.\n",
                                   "Extracting y values.\n",  "Extracting r values.\n",
                                   "Extracting s values.\n",  "Extracting tau values.\n",
                                   "Extracting mae values.\n"};

// The first n phase lines.
std::string phases(std::size_t n) {
  std::string s;
  // phases(2) is the opening line plus the x line.
  for (std::size_t i = 0; i < n; ++i) s += kPhaseLines[i];
  return s;
}

TEST(Lookup, PrintedLinesByFlags) {
  struct Case {
    bool verbose, debug;
    std::string want;
  };
  // This one-gene screen has one x key D, one y key G2_S1, one r key and one s key, each listing
  // D_D_D_S1. tau and mae print no debug line.
  const std::string x = "update x : [\"D_D_D_S1\"]\n", y = "update y : [\"D_D_D_S1\"]\n",
                    r = "update r : [\"D_D_D_S1\"]\n", s = "update s : [\"D_D_D_S1\"]\n";
  // With both flags on, each family's debug line follows its own phase line, because the debug
  // line is printed inside the family, after say has printed the phase line.
  const Case cases[] = {
      {false, false, ""},
      {true, false, phases(7)},
      {false, true, x + y + r + s},
      {true, true, phases(2) + x + kPhaseLines[2] + y + kPhaseLines[3] + r + kPhaseLines[4] + s +
                       kPhaseLines[5] + kPhaseLines[6]},
  };
  for (const Case& c : cases) {
    Screen sc;
    sc.genes = {{"G2", {"D"}}};
    sc.samples = {"S1"};
    sc.data_keys = {"D_D_D_S1"};
    ModelInputs in = sc.inputs();
    in.verbose = c.verbose;
    in.debug = c.debug;
    auto m = make_model(std::move(in));
    StringOutput out;
    m->set_output(out);
    ASSERT_EQ(build_fault(*m), "");
    EXPECT_EQ(out.text(), c.want) << c.verbose << c.debug;
  }
}

TEST(Lookup, DebugLineEscapesKeys) {
  // Guides with a quote and a backslash, a sample with a tab and a combining
  // mark; an x key that lists nothing prints an empty list.
  const std::string q = "q\"1", b = "b\\2", sample = "S\t\xCC\x81";
  Screen sc;
  sc.genes = {{"G", {q, b}}};
  sc.samples = {sample};
  sc.data_keys = {join_key({q, b, q, sample})};
  // zz occurs in no data key, so its debug line prints an empty list.
  sc.x_keys = {q, "zz"};
  sc.default_x_keys = false;
  ModelInputs in = sc.inputs();
  in.debug = true;
  auto m = make_model(std::move(in));
  StringOutput out;
  m->set_output(out);
  ASSERT_EQ(build_fault(*m), "");
  const std::string key = R"("q\"1_b\\2_q\"1_S\t\u{301}")";
  // The y line lists the key twice because both of gene G's guides occur in it.
  EXPECT_EQ(out.text(), "update x : [" + key + "]\nupdate x : []\nupdate y : [" + key + ", " + key +
                            "]\nupdate r : [" + key + "]\nupdate s : [" + key + "]\n");
}

// --- faults ---

// G1 = {A}, G2 = {B}, sample S1, data key A_B_A_S1 with its stored r key
// B_A_A and s key G2_G1_G1_S1; x keys A and B; verbose.
ModelInputs fault_base() {
  ModelInputs in;
  in.verbose = true;
  in.gene_to_guide_map = {{"G1", {"A"}}, {"G2", {"B"}}};
  in.guide_to_gene_map = {{"A", "G1"}, {"B", "G2"}};
  in.hash_x = {{"A", 0}, {"B", 1}};
  in.hash_y = {{"G1_S1", {0, 0}}, {"G2_S1", {1, 0}}};
  in.hash_td = {{"A_B_A_S1", {0, 0}}};
  in.hash_r = {{"B_A_A", 0}};
  in.hash_s = {{"G2_G1_G1_S1", {0, 0}}};
  return in;
}

struct FaultCase {
  const char* name;
  // A captureless lambda that alters the fault_base inputs.
  void (*change)(ModelInputs&);
  std::string fault;
  // Two lines mean the fault came while building x, and each further line means one family later:
  // 3 is y, 4 is r, 5 is s and 6 is tau.
  std::size_t phase_lines;  // phase lines printed before the fault
};

class LookupFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LookupFaults, EndTheCallAtTheRightMomentWithLookupEmpty) {
  const FaultCase& c = GetParam();
  ModelInputs in = fault_base();
  c.change(in);
  // Sized after the change, so the array sizes never disagree with the altered maps.
  size_arrays(in);
  auto m = make_model(std::move(in));
  StringOutput out;
  m->set_output(out);
  EXPECT_EQ(build_fault(*m), c.fault);
  EXPECT_EQ(out.text(), phases(c.phase_lines));
  const auto index = m->lookup.read();
  // Whatever phase faulted, the index is left empty.
  for (const auto& f : index->families) EXPECT_FALSE(f.has_value());
  EXPECT_TRUE(index->positions.empty() && index->wide_positions.empty() && index->keys.empty());
}

// Example for r_key_of_two_parts: the x and y records resolve through B_A_A, which is stored
// before A_B, so literal_find never splits A_B. The r family then splits every r key and faults in
// phase 4. s_key_of_three_parts fails the same way in the s phase.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupFaults,
    ::testing::Values(
        FaultCase{"malformed_data_key_met_by_r",
                  [](ModelInputs& in) { in.hash_td.push_back({"Q_R_S1", {0, 0}}); },
                  "Error collect_all_r_keys", 4},
        FaultCase{"malformed_data_key_met_by_s",
                  [](ModelInputs& in) {
                    // The three-part data key contains neither A nor B, so the x keys and y's
                    // guide runs miss it. With r cleared, the s family's split of every data key
                    // is the first to reach it.
                    in.hash_td = {{"Q_R_S1", {0, 0}}};
                    in.hash_r.clear();
                  },
                  "Error collect_all_s_keys", 5},
        FaultCase{"s_key_genes_checked_before_data_keys",
                  [](ModelInputs& in) {
                    // Same malformed data key, but G9 has no guides entry, and the s family
                    // fetches the genes' guides before splitting data keys.
                    in.hash_td = {{"Q_R_S1", {0, 0}}};
                    in.hash_r.clear();
                    in.hash_s = {{"G1_G9_G1_S1", {0, 0}}};
                  },
                  "Failed to map gene to guides", 5},
        FaultCase{"malformed_data_key_met_by_tau",
                  [](ModelInputs& in) {
                    // Five parts. With every other map cleared, tau's record is the first to split
                    // it.
                    in.hash_td = {{"A_B_A_S1_x", {0, 0}}};
                    in.hash_x.clear();
                    in.hash_y.clear();
                    in.hash_r.clear();
                    in.hash_s.clear();
                  },
                  "Error collect_all_tau_keys", 6},
        FaultCase{"malformed_data_key_listed_by_x",
                  [](ModelInputs& in) { in.hash_td.push_back({"A_B_A_S1_x", {0, 0}}); },
                  "Error collect_all_x_keys", 2},
        FaultCase{"malformed_data_key_listed_by_y",
                  [](ModelInputs& in) {
                    // B_A_S1 contains A, so with x cleared, the y key G1_S1 lists it and its
                    // record fails to split.
                    in.hash_x.clear();
                    in.hash_td.push_back({"B_A_S1", {0, 0}});
                  },
                  "Error collect_all_keys in collect_all_y_keys", 3},
        FaultCase{"y_key_of_one_part",
                  [](ModelInputs& in) { in.hash_y.push_back({"G1", {0, 0}}); },
                  "Error collect_all_y_keys.", 3},
        FaultCase{"y_key_of_three_parts",
                  [](ModelInputs& in) { in.hash_y.insert(in.hash_y.begin(), {"G1_S1_X", {0, 0}}); },
                  "Error collect_all_y_keys.", 3},
        FaultCase{"y_key_of_unknown_gene",
                  [](ModelInputs& in) { in.hash_y.push_back({"_S1", {0, 0}}); },
                  "Failed to map gene to guides", 3},
        FaultCase{"gene_looked_up_before_s_key",
                  [](ModelInputs& in) { in.guide_to_gene_map = {{"A", "G1"}}; },
                  "Failed to map guide to gene", 2},
        FaultCase{"s_key_missing_before_r_key",
                  [](ModelInputs& in) {
                    // Neither stored key rearranges to G2_G1_G1_S1 or B_A_A, and the s key is
                    // checked first.
                    in.hash_s = {{"G1_G1_G1_S1", {0, 0}}};
                    in.hash_r = {{"A_A_A", 0}};
                  },
                  "Error find_s_keys in collect_all_x_keys", 2},
        FaultCase{"r_key_missing", [](ModelInputs& in) { in.hash_r = {{"A_A_A", 0}}; },
                  "Error find_r_keys in collect_all_x_keys", 2},
        FaultCase{"r_key_missing_in_y",
                  [](ModelInputs& in) {
                    // With x cleared, the first record is built for the y family.
                    in.hash_x.clear();
                    in.hash_r = {{"A_A_A", 0}};
                  },
                  "Error find_r_keys in collect_all_y_keys", 3},
        FaultCase{"r_key_missing_in_r",
                  [](ModelInputs& in) {
                    // A_B_B lists A_B_A_S1 because each part is A or B, but sorted it is A, B, B
                    // rather than A, A, B, so the r lookup fails.
                    in.hash_x.clear();
                    in.hash_y.clear();
                    in.hash_r = {{"A_B_B", 0}};
                  },
                  "Error find_r_keys in collect_all_r_keys", 4},
        FaultCase{"s_key_missing_in_s",
                  [](ModelInputs& in) {
                    // The pool from G2, G2 and G1 lists A_B_A_S1, but these genes sort to G1, G2,
                    // G2 against the needed G1, G1, G2.
                    in.hash_x.clear();
                    in.hash_y.clear();
                    in.hash_r.clear();
                    in.hash_s = {{"G2_G2_G1_S1", {0, 0}}};
                  },
                  "Error find_s_keys in collect_all_s_keys", 5},
        FaultCase{"s_key_missing_in_tau",
                  [](ModelInputs& in) {
                    // Only hash_td remains. tau's first record finds hash_s empty and gets no s
                    // key.
                    in.hash_x.clear();
                    in.hash_y.clear();
                    in.hash_r.clear();
                    in.hash_s.clear();
                  },
                  "Error find_s_keys in collect_all_tau_keys", 6},
        FaultCase{"y_key_missing_after_r_key",
                  [](ModelInputs& in) { in.hash_y = {{"G1_S1", {0, 0}}}; },
                  "missing entry: the key \"G2_S1\" is not in hash_y", 2},
        FaultCase{"r_key_of_two_parts", [](ModelInputs& in) { in.hash_r.push_back({"A_B", 1}); },
                  "Error collect_all_r_keys", 4},
        FaultCase{"r_key_of_four_parts",
                  [](ModelInputs& in) { in.hash_r.push_back({"A_B_D_E", 1}); },
                  "Error collect_all_r_keys", 4},
        FaultCase{"s_key_of_three_parts",
                  [](ModelInputs& in) { in.hash_s.push_back({"G1_G2_S1", {0, 0}}); },
                  "Error collect_all_s_keys", 5},
        FaultCase{"s_key_gene_missing_without_data_keys",
                  [](ModelInputs& in) {
                    // With no data keys nothing is listed before the s phase, which still fetches
                    // G9's guides and faults.
                    in.hash_td.clear();
                    in.hash_s = {{"G1_G2_G9_S1", {0, 0}}};
                  },
                  "Failed to map gene to guides", 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lookup, DebugLineOfAKeyComesBeforeItsRecordsFault) {
  ModelInputs in = fault_base();
  in.verbose = false;
  in.debug = true;
  in.hash_r = {{"A_A_A", 0}};  // no r key for A_B_A_S1
  size_arrays(in);
  auto m = make_model(std::move(in));
  StringOutput out;
  m->set_output(out);
  // x key A lists A_B_A_S1, and its debug line is printed before the record fault. verbose is off,
  // so no phase line appears.
  EXPECT_EQ(build_fault(*m), "Error find_r_keys in collect_all_x_keys");
  EXPECT_EQ(out.text(), "update x : [\"A_B_A_S1\"]\n");
}

}  // namespace
}  // namespace velkora::testing
