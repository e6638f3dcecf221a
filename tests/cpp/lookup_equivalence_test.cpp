// build_lookup against the plain collectors (lookup_literal.hpp) on small
// random screens full of colliding names: g1 inside g10 and g12, a sample
// named after a guide, the empty name, guides repeated in a gene's list or
// shared by genes or in one triple, stored r and s keys with their names in
// another order, and, in half of the screens, missing or malformed entries
// of every kind (a gene and a guide named with "_", a malformed data key
// last in the map among them). On the same screens, the records built ahead
// from the data keys' integer forms against those the text path builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lookup_literal.hpp"
#include "model_fixture.hpp"
#include "synthetic_screen.hpp"

namespace velkora::testing {
namespace {

class ScreenDice {
 public:
  explicit ScreenDice(std::uint32_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
  template <class T>
  void shuffle(std::vector<T>& v) { std::shuffle(v.begin(), v.end(), rng_); }
  template <class T>
  std::vector<T> some(std::vector<T> pool, std::size_t lo, std::size_t hi) {
    shuffle(pool);
    pool.resize(std::min(pool.size(), lo + below(hi - lo + 1)));
    return pool;
  }

 private:
  std::mt19937 rng_;
};

ModelInputs random_screen(std::uint32_t seed) {
  ScreenDice dice(seed);
  const double pf = dice.chance(0.5) ? 0.07 : 0.0;  // chance of each injected inconsistency
  ModelInputs in;
  in.verbose = dice.chance(0.8);
  in.debug = dice.chance(0.8);

  std::vector<std::string> guides = dice.some<std::string>({"g1", "g10", "g12", "g2", "A", "AB", "S1", "B"}, 2, 6);
  if (dice.chance(0.15)) guides.push_back("");
  // A guide whose name holds "_": its data keys have extra parts.
  if (dice.chance(pf)) guides.push_back("g_1");
  std::vector<std::string> genes = dice.some<std::string>({"G1", "G10", "G2", "g1", "G3", "G"}, 1, 6);
  // A gene whose name holds "_": its y and s keys have extra parts, so only
  // their texts can find them.
  if (dice.chance(pf)) genes.push_back("G_1");
  std::vector<std::string> samples = dice.some<std::string>({"S1", "S10", "g1", "A", "S"}, 1, 3);
  if (dice.chance(0.1)) samples.push_back("");

  // Genes' guide lists: repeats and shared guides allowed; sometimes one
  // guide belongs to every gene.
  const bool promiscuous = dice.chance(0.25);
  std::vector<std::pair<std::string, TextList>> gene_lists;
  for (const auto& g : genes) {
    TextList list;
    const std::size_t n = dice.below(4);
    for (std::size_t i = 0; i < n; ++i) list.push_back(dice.pick(guides));
    if (promiscuous) list.push_back(guides[0]);
    gene_lists.emplace_back(g, list);
  }
  std::vector<std::string> gene_of(guides.size());
  for (std::size_t u = 0; u < guides.size(); ++u) {
    gene_of[u] = dice.pick(genes);
    for (const auto& [g, list] : gene_lists) {
      if (std::find(list.begin(), list.end(), guides[u]) != list.end() && dice.chance(0.7)) {
        gene_of[u] = g;
        break;
      }
    }
    if (!dice.chance(pf)) in.guide_to_gene_map.emplace_back(guides[u], gene_of[u]);
  }
  if (dice.chance(pf)) gene_lists.pop_back();  // a gene without a guide list
  in.gene_to_guide_map = gene_lists;

  // Data keys.
  struct Triple {
    std::size_t u[3];
    std::string sample;
  };
  std::vector<Triple> triples;
  std::vector<std::string> data_keys;
  const std::size_t ndata = dice.below(14);
  for (std::size_t i = 0; i < ndata; ++i) {
    Triple t{{dice.below(guides.size()), dice.below(guides.size()), dice.below(guides.size())},
             dice.pick(samples)};
    if (dice.chance(0.3)) t.u[dice.below(3)] = t.u[dice.below(3)];  // a repeated guide
    std::string key = join_key({guides[t.u[0]], guides[t.u[1]], guides[t.u[2]], t.sample});
    if (dice.chance(pf)) {
      key = dice.chance(0.5) ? join_key({guides[t.u[0]], guides[t.u[1]], t.sample}) : key + "_x";
    } else {
      triples.push_back(t);
    }
    data_keys.push_back(key);
  }
  dice.shuffle(data_keys);
  if (dice.chance(pf)) data_keys.push_back(dice.chance(0.5) ? "g1_g1_S1" : "g1_g1_g1_g1_S1");  // last in the map
  for (std::size_t i = 0; i < data_keys.size(); ++i)
    in.hash_td.emplace_back(data_keys[i], Cell{dice.below(ndata + 1), dice.below(2)});
  in.all_tau_nrow = ndata;
  in.all_tau_ncol = 1;

  // x keys: guides, sometimes the empty key or a piece of a name.
  for (const auto& g : guides) {
    if (dice.chance(0.8)) in.hash_x.emplace_back(g, dice.below(guides.size() + 2));
  }
  if (dice.chance(0.2)) in.hash_x.emplace_back("", 0);
  if (dice.chance(0.3)) in.hash_x.emplace_back(dice.pick<std::string>({"1", "g", "S", "_S1", "1_g"}), 1);
  dice.shuffle(in.hash_x);
  in.all_x_nrow = guides.size();

  // y keys: every gene in every sample, in a shuffled order.
  for (const auto& g : genes)
    for (const auto& s : samples) {
      if (!dice.chance(pf)) in.hash_y.emplace_back(g + "_" + s, Cell{dice.below(genes.size() + 1), dice.below(samples.size() + 1)});
    }
  if (dice.chance(pf)) in.hash_y.emplace_back(dice.pick<std::string>({"G1", "_S1", "G1_S1_X"}), Cell{0, 0});
  dice.shuffle(in.hash_y);
  in.all_y_nrow = genes.size();
  in.all_y_ncol = samples.size();

  // r and s keys of the data keys, names in a random order; some extra.
  std::vector<std::string> r_keys, s_keys;
  for (const Triple& t : triples) {
    std::vector<std::size_t> u(t.u, t.u + 3);
    dice.shuffle(u);
    if (!dice.chance(pf)) r_keys.push_back(join_key({guides[u[0]], guides[u[1]], guides[u[2]]}));
    dice.shuffle(u);
    if (!dice.chance(pf))
      s_keys.push_back(join_key({gene_of[u[0]], gene_of[u[1]], gene_of[u[2]], t.sample}));
  }
  for (std::size_t i = dice.below(3); i > 0; --i) {
    r_keys.push_back(join_key({dice.pick(guides), dice.pick(guides), dice.pick(guides)}));
    s_keys.push_back(join_key({dice.pick(genes), dice.pick(genes), dice.pick(genes), dice.pick(samples)}));
  }
  if (dice.chance(pf)) r_keys.push_back(dice.chance(0.5) ? "g1_g2" : "g1_g2_A_B");
  if (dice.chance(pf)) s_keys.push_back(dice.chance(0.5) ? "G1_G2_S1" : "G1_G1_G1_S1_x");
  if (dice.chance(pf)) s_keys.push_back("Q_G1_G1_S1");  // a gene without a guide list
  dice.shuffle(r_keys);
  dice.shuffle(s_keys);
  for (const auto& k : r_keys) in.hash_r.emplace_back(k, dice.below(r_keys.size() + 1));
  for (const auto& k : s_keys) in.hash_s.emplace_back(k, Cell{dice.below(s_keys.size() + 1), dice.below(3)});
  in.all_r_nrow = r_keys.size();
  in.all_s_nrow = s_keys.size();
  in.all_s_ncol = 2;

  fill_arrays(in);
  return in;
}

// The texts a record is built with here; the checks' outcome, not the
// texts, is compared.
constexpr RecordFaultTexts kRecordTexts{"malformed", "no s key", "no r key"};

// Builds every record twice: ahead, from the data keys' integer forms, and
// one by one from the texts (each fault passed over). A record built ahead
// equals its text-built record; one the text path alone builds has a guide
// whose gene holds "_", which only the texts find.
void expect_forms_build_as_texts(const CAVI& m, const std::string& context) {
  SCOPED_TRACE(context);
  const IndexShapes shapes = read_index_shapes(m);
  RecordTable ahead(m, shapes);
  RecordTable by_text(m, shapes);
  ::testing::internal::CaptureStderr();  // the passed-over faults' diagnostics
  ahead.build_ahead();
  for (std::uint32_t d = 0; d < m.hash_td.size(); ++d) {
    try {
      by_text.build_record(d, kRecordTexts);
    } catch (const Fault&) {
    }
  }
  ::testing::internal::GetCapturedStderr();
  const auto positions = [](const RecordTable& t, std::uint32_t d) {
    const WideRecordPositions p = t.wide_positions.empty() ? convert_positions<std::uint64_t>(t.positions[d])
                                                           : t.wide_positions[d];
    return std::make_tuple(p.t, p.gi, p.hj, p.fk, p.gl, p.hl, p.fl, p.r, p.s, p.readable);
  };
  for (std::uint32_t d = 0; d < m.hash_td.size(); ++d) {
    const std::string_view key = m.hash_td.entry(d).key;
    if (!ahead.built(d)) {
      if (!by_text.built(d)) continue;
      const auto parts = split_exact<4>(key);
      ASSERT_TRUE(parts.has_value()) << key;
      bool gene_with_separator = false;
      for (std::size_t i = 0; i < 3; ++i)
        gene_with_separator = gene_with_separator || m.guide_to_gene((*parts)[i]).find('_') != std::string::npos;
      EXPECT_TRUE(gene_with_separator) << "built by its texts only: " << key;
      continue;
    }
    ASSERT_TRUE(by_text.built(d)) << "built ahead only: " << key;
    EXPECT_EQ(positions(ahead, d), positions(by_text, d)) << key;
    EXPECT_EQ(ahead.keys[d].r, by_text.keys[d].r) << key;
    EXPECT_EQ(ahead.keys[d].s, by_text.keys[d].s) << key;
  }
}

TEST(LookupEquivalence, RandomScreensMatchThePlainCollectors) {
  int completed = 0;
  constexpr int kScreens = 3000;
  for (int seed = 1; seed <= kScreens; ++seed) {
    auto model = make_model(random_screen(static_cast<std::uint32_t>(seed)));
    ASSERT_NE(model, nullptr);
    expect_forms_build_as_texts(*model, "screen seed " + std::to_string(seed));
    expect_same_as_literal(*model, "screen seed " + std::to_string(seed));
    if (model->lookup.read()->families[0].has_value()) ++completed;
    if (::testing::Test::HasFailure()) break;
  }
  // Both outcomes must be well represented, or the comparison proves little.
  EXPECT_GT(completed, kScreens / 5);
  EXPECT_LT(completed, kScreens * 4 / 5);
}

TEST(LookupEquivalence, GuidesInManyGenes) {
  // Guide p is in eight genes, q in G1 to G3, w in G4 to G6 (all named by
  // some s key): the data keys
  // p_p_p_S1 (512 choices of genes) and q_w_p_S1 (72) have more choices than
  // are asked for one by one, so candidates are tested; G1_G1_G2_S1 holds
  // genes of q and p but none of w.
  ModelInputs in;
  in.debug = true;
  for (int i = 1; i <= 8; ++i) {
    const std::string g = "G" + std::to_string(i);
    TextList list{"p"};
    if (i <= 3) list.push_back("q");
    if (i >= 4 && i <= 6) list.push_back("w");
    in.gene_to_guide_map.emplace_back(g, list);
    in.hash_y.emplace_back(g + "_S1", Cell{0, 0});
  }
  in.guide_to_gene_map = {{"p", "G1"}, {"q", "G2"}, {"w", "G4"}};
  in.hash_y.emplace_back("G1_S2", Cell{0, 0});
  in.hash_td = {{"p_p_p_S1", {0, 0}}, {"q_w_p_S1", {0, 0}}, {"p_q_p_S1", {0, 0}}, {"p_p_p_S2", {0, 0}}};
  in.hash_r = {{"p_p_p", 0}, {"w_p_q", 0}, {"q_p_p", 0}};
  in.hash_s = {{"G1_G1_G1_S1", {0, 0}}, {"G1_G1_G2_S1", {0, 0}}, {"G8_G7_G5_S1", {0, 0}},
               {"G4_G2_G1_S1", {0, 0}}, {"G2_G3_G4_S1", {0, 0}}, {"G7_G8_G8_S1", {0, 0}},
               {"G1_G1_G1_S2", {0, 0}}, {"G6_G6_G3_S2", {0, 0}}};
  auto model = make_model(std::move(in));
  expect_same_as_literal(*model, "guides in many genes");
  EXPECT_TRUE(model->lookup.read()->families[0].has_value());
}

TEST(LookupEquivalence, ExactHitsPastMalformedKeysAndNamesWithSeparators) {
  // The gene G_1 has y and s keys of extra parts, found by text only; the r
  // keys A_B_D and B_A_D come after the malformed x_y, so only exact hits
  // reach them, and any other order of A, B, D meets x_y first.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Cell>> data_keys;
  };
  const Case cases[] = {
      {"exact hits only", {{"A_B_D_S1", {0, 0}}, {"B_A_D_S1", {1, 0}}}},
      {"a visit meets the malformed r key", {{"A_B_D_S1", {0, 0}}, {"D_B_A_S1", {1, 0}}}},
      {"a visit meets the malformed s key", {{"B_B_D_S2", {0, 0}}}},
  };
  for (const Case& c : cases) {
    ModelInputs in;
    in.debug = true;
    in.verbose = true;
    in.guide_to_gene_map = {{"A", "G_1"}, {"B", "G2"}, {"D", "G2"}};
    in.gene_to_guide_map = {{"G_1", {"A"}}, {"G2", {"B", "D"}}};
    in.hash_x = {{"A", 0}, {"B", 1}, {"D", 2}};
    in.hash_y = {{"G2_S1", {1, 0}}, {"G_1_S1", {0, 0}}};
    in.hash_r = {{"x_y", 0}, {"A_B_D", 1}, {"B_A_D", 2}, {"B_B_D", 0}};
    in.hash_s = {{"G_1_G2_G2_S1", {0, 0}}, {"G2_G2_G2", {1, 0}}, {"G2_G2_G2_S1", {1, 0}}};
    in.hash_td = c.data_keys;
    in.all_x_nrow = 3;
    in.all_y_nrow = 2;
    in.all_y_ncol = 1;
    in.all_r_nrow = 3;
    in.all_s_nrow = 2;
    in.all_s_ncol = 1;
    in.all_tau_nrow = 2;
    in.all_tau_ncol = 1;
    fill_arrays(in);
    auto model = make_model(std::move(in));
    ASSERT_NE(model, nullptr);
    expect_forms_build_as_texts(*model, c.name);
    expect_same_as_literal(*model, c.name);
  }
}

// Screens of a few thousand data keys, so that the per-data-key work is cut
// into several pieces on the worker pool: eight guides (some inside others
// or named like a sample, and the empty one) in every order and in five
// samples (one triple in consecutive samples, then the next triple),
// many data keys with a repeated guide, guides shared by genes (one of them
// by so many that its choices are tested one by one), and the faults placed
// far from the first piece.
TEST(LookupEquivalence, LargeScreensAcrossManyPieces) {
  struct Case {
    const char* name;
    std::size_t malformed_at;   // position of a data key of three parts, or none
    bool drop_r_key;            // one guide multiset loses its r key
    bool promiscuous;           // guide g1 in every gene
    bool sample_major;          // every triple in one sample, then the next sample
  };
  constexpr std::size_t kNone = ~std::size_t{0};
  const Case cases[] = {
      {"clean, triple-major", kNone, false, false, false},
      {"clean, sample-major", kNone, false, false, true},
      {"a guide in every gene", kNone, false, true, false},
      {"a malformed data key late", 2300, false, false, false},
      {"a missing r key", kNone, true, false, true},
  };
  const std::vector<std::string> guides = {"g1", "g10", "g12", "A", "AB", "", "S1", "B"};
  const std::vector<std::string> genes = {"G1", "G10", "G2", "G3", "G4", "G5"};
  const std::vector<std::string> samples = {"S1", "S10", "g1", "S2", "S3"};
  for (const Case& c : cases) {
    ModelInputs in;
    in.debug = true;
    std::vector<std::string> gene_of(guides.size());
    for (std::size_t u = 0; u < guides.size(); ++u) gene_of[u] = genes[u % 3];
    for (std::size_t i = 0; i < genes.size(); ++i) {
      TextList list;
      for (std::size_t u = 0; u < guides.size(); ++u) {
        if (gene_of[u] == genes[i] || (u == 4 && i % 2 == 1) || (c.promiscuous && u == 0)) list.push_back(guides[u]);
      }
      in.gene_to_guide_map.emplace_back(genes[i], list);
    }
    for (std::size_t u = 0; u < guides.size(); ++u) in.guide_to_gene_map.emplace_back(guides[u], gene_of[u]);
    std::vector<std::array<std::size_t, 3>> triples;
    for (std::size_t a = 0; a < guides.size(); ++a)
      for (std::size_t b = 0; b < guides.size(); ++b)
        for (std::size_t d = 0; d < guides.size(); ++d) triples.push_back({a, b, d});
    const auto add_key = [&](const std::array<std::size_t, 3>& t, const std::string& sample) {
      std::string key = join_key({guides[t[0]], guides[t[1]], guides[t[2]], sample});
      if (in.hash_td.size() == c.malformed_at) key = join_key({guides[t[0]], guides[t[1]], sample});
      in.hash_td.emplace_back(key, Cell{in.hash_td.size(), 0});
    };
    if (c.sample_major) {
      for (const auto& k : samples)
        for (const auto& t : triples) add_key(t, k);
    } else {
      for (const auto& t : triples)
        for (const auto& k : samples) add_key(t, k);
    }
    // One r key per multiset of guides, one s key per multiset of genes and
    // sample, the names in a rotated order.
    std::set<std::array<std::size_t, 3>> guide_sets, gene_sets;
    for (const auto& t : triples) {
      std::array<std::size_t, 3> sorted = t;
      std::sort(sorted.begin(), sorted.end());
      if (guide_sets.insert(sorted).second && !(c.drop_r_key && sorted == std::array<std::size_t, 3>{1, 1, 4}))
        in.hash_r.emplace_back(join_key({guides[sorted[1]], guides[sorted[2]], guides[sorted[0]]}), 0);
    }
    for (std::size_t a = 0; a < genes.size(); ++a)
      for (std::size_t b = a; b < genes.size(); ++b)
        for (std::size_t d = b; d < genes.size(); ++d)
          for (const auto& k : samples) in.hash_s.emplace_back(join_key({genes[d], genes[a], genes[b], k}), Cell{0, 0});
    for (const auto& g : genes)
      for (const auto& k : samples) in.hash_y.emplace_back(g + "_" + k, Cell{0, 0});
    for (const auto& g : guides) in.hash_x.emplace_back(g, 0);
    size_arrays(in);
    auto model = make_model(std::move(in));
    ASSERT_NE(model, nullptr);
    expect_forms_build_as_texts(*model, c.name);
    expect_same_as_literal(*model, c.name);
    EXPECT_EQ(model->lookup.read()->families[0].has_value(), c.malformed_at == kNone && !c.drop_r_key) << c.name;
  }
}

// Synthetic screens of both designs: in the repeat designs many s keys are
// reached through a pair or a single gene only, and a control gene's pairs
// reach a large share of the s keys of each sample.
TEST(LookupEquivalence, SyntheticScreens) {
  struct Case {
    const char* name;
    double repeat_share;
    std::uint32_t control_genes;
  };
  const Case cases[] = {
      {"plain", 0.0, 0},
      {"repeats", 0.3, 0},
      {"repeats of control guides", 0.3, 2},
  };
  for (const Case& c : cases) {
    bench::ScreenSpec spec;
    spec.genes = 7;
    spec.samples = 3;
    spec.triples = 200;
    spec.repeat_share = c.repeat_share;
    spec.control_genes = c.control_genes;
    auto model = bench::build_screen_model(bench::make_screen(spec));
    model->debug = true;
    model->verbose = true;
    expect_same_as_literal(*model, c.name);
  }
}

}  // namespace
}  // namespace velkora::testing
