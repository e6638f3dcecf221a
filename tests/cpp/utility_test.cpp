// The key grammar (split with an exact part count, join) and the four key
// utilities of the model state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "model_fixture.hpp"
#include "utility.hpp"

namespace velkora {
namespace {

using testing::fault_message;
using testing::make_model;
using testing::ModelInputs;

// --- Split and join ---------------------------------------------------------

using Parts = std::vector<std::string>;

// Copies the fixed array from split_exact<N> into a vector so it can be compared with
// SplitCase::expected; a failed split gives nullopt.
template <std::size_t N>
std::optional<Parts> split_as_vector(std::string_view key) {
  const auto parts = split_exact<N>(key);
  if (!parts) return std::nullopt;
  return Parts(parts->begin(), parts->end());
}

// Maps a runtime part count onto the template argument; only 1 to 4 are handled, and any other
// count fails the test and returns nullopt.
std::optional<Parts> split_n(std::string_view key, int n) {
  switch (n) {
    case 1: return split_as_vector<1>(key);
    case 2: return split_as_vector<2>(key);
    case 3: return split_as_vector<3>(key);
    case 4: return split_as_vector<4>(key);
  }
  ADD_FAILURE() << "unsupported part count " << n;
  return std::nullopt;
}

struct SplitCase {
  const char* name;
  const char* key;
  int parts;
  std::optional<Parts> expected;  // none: the key does not have exactly `parts` pieces
  // Prints only the case name, so a failing case is reported by name rather than by its fields.
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitExact : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitExact, PiecesOrNone) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(split_n(c.key, c.parts), c.expected);
}

// The cases show that every '_' splits, empty pieces are kept, spaces are not trimmed, and the
// count must be exact: "A_" is none as one part but {"A", ""} as two, and "" is {""} as one part
// but none as three.
INSTANTIATE_TEST_SUITE_P(
    Grammar, SplitExact,
    ::testing::Values(
        SplitCase{"three", "A_B_D", 3, Parts{"A", "B", "D"}},
        SplitCase{"leading", "_B_D", 3, Parts{"", "B", "D"}},
        SplitCase{"trailing", "A_B_", 3, Parts{"A", "B", ""}},
        SplitCase{"doubled", "A__D", 3, Parts{"A", "", "D"}},
        SplitCase{"only_separators", "__", 3, Parts{"", "", ""}},
        SplitCase{"too_few", "A_B", 3, std::nullopt},
        SplitCase{"too_many", "A_B_D_E", 3, std::nullopt},
        SplitCase{"too_many_trailing", "A_B_D_", 3, std::nullopt},
        SplitCase{"empty_key_as_three", "", 3, std::nullopt},
        SplitCase{"empty_key_is_one_empty_piece", "", 1, Parts{""}},
        SplitCase{"no_separator_one_piece", "A", 1, Parts{"A"}},
        SplitCase{"one_piece_with_separator", "A_", 1, std::nullopt},
        SplitCase{"two_trailing_empty", "A_", 2, Parts{"A", ""}},
        SplitCase{"four", "G1_G2_G3_S1", 4, Parts{"G1", "G2", "G3", "S1"}},
        SplitCase{"four_too_few", "G1_G2_G3", 4, std::nullopt},
        SplitCase{"no_trimming", " A_B _D", 3, Parts{" A", "B ", "D"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The separator goes only between names: no names give "", and two empty names give "_".
TEST(JoinKey, SeparatorOnlyBetweenNames) {
  const struct {
    std::initializer_list<std::string_view> names;
    const char* expected;
  } cases[] = {
      {{}, ""},
      {{"A"}, "A"},
      {{"A", "B", "D"}, "A_B_D"},
      {{"", "A", ""}, "_A_"},
      {{"", ""}, "_"},
      {{"G1", "G2", "G3", "S1"}, "G1_G2_G3_S1"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_key(c.names), c.expected);
}

// --- guide_to_gene and gene_to_guides ----------------------------------------

TEST(NameMaps, GuideToGene) {
  ModelInputs in;
  in.guide_to_gene_map = {{"g1", "GENE1"}, {"g2", "GENE2"}};
  const auto m = make_model(std::move(in));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->guide_to_gene("g2"), "GENE2");
  // The result is a reference to the value stored in guide_to_gene_map, not a copy.
  EXPECT_EQ(&m->guide_to_gene("g1"), &m->guide_to_gene_map.find("g1")->value);
  EXPECT_EQ(fault_message([&] { m->guide_to_gene("g3"); }), "Failed to map guide to gene");
  // The lookup is byte-exact: "G1" misses although "g1" is stored.
  EXPECT_EQ(fault_message([&] { m->guide_to_gene("G1"); }), "Failed to map guide to gene");

  const auto empty = make_model(ModelInputs{});
  ASSERT_TRUE(empty);
  // A model built from empty inputs faults on every guide, the empty one included.
  EXPECT_EQ(fault_message([&] { empty->guide_to_gene(""); }), "Failed to map guide to gene");
}

TEST(NameMaps, GeneToGuides) {
  ModelInputs in;
  in.gene_to_guide_map = {{"GENE1", {"g2", "g1", "g3"}}, {"GENE2", {}}};
  const auto m = make_model(std::move(in));
  ASSERT_TRUE(m);
  // The guides come back in their stored order, unsorted.
  EXPECT_EQ(m->gene_to_guides("GENE1"), (TextList{"g2", "g1", "g3"}));
  EXPECT_EQ(&m->gene_to_guides("GENE1"), &m->gene_to_guide_map.find("GENE1")->value);
  // A gene stored with an empty list is a hit that returns the empty list, not a fault.
  EXPECT_TRUE(m->gene_to_guides("GENE2").empty());
  EXPECT_EQ(fault_message([&] { m->gene_to_guides("GENE3"); }), "Failed to map gene to guides");
}

// --- find_r_keys and find_s_keys ---------------------------------------------

// A finder's result as one text: the stored key, "(absent)", or "fault: " and
// the fault's message.
const std::string kAbsent = "(absent)";
// Each finder's fault, in the form outcome_of gives it.
const std::string kRFault = "fault: Error find_r_key in utility";
const std::string kSFault = "fault: Error find_s_key in utility";

// Turns a finder call into one comparable text. Only Fault is caught; any other exception leaves
// the test.
template <class F>
std::string outcome_of(F&& find) {
  try {
    const std::optional<std::string_view> key = find();
    return key ? std::string(*key) : kAbsent;
  } catch (const Fault& e) {
    return "fault: " + e.message();
  }
}

// Builds a model holding only the r or only the s keys, in the order given, with values numbered
// by position (index i, or cell (i, 0)).
std::unique_ptr<CAVI> model_with_keys(bool s_keys, const std::vector<std::string>& stored) {
  ModelInputs in;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (s_keys) {
      in.hash_s.emplace_back(stored[i], Cell{i, 0});
    } else {
      in.hash_r.emplace_back(stored[i], i);
    }
  }
  return make_model(std::move(in));
}

// Returns the address of the map's own stored key bytes, or nullptr when the key is not stored.
template <class V>
const char* stored_key_data(const KeyMap<V>& map, std::string_view key) {
  const auto* entry = map.find(key);
  return entry ? entry->key.data() : nullptr;
}

// Calls the finder of the family; a found key must view the map's own stored
// key, not a copy or the candidate.
std::string find_in(const CAVI& m, bool s_keys, const std::vector<std::string>& q) {
  return outcome_of([&] {
    // q.at throws for a query that is too short; outcome_of does not catch that.
    const std::optional<std::string_view> key = s_keys
                                                    ? m.find_s_keys(q.at(0), q.at(1), q.at(2), q.at(3))
                                                    : m.find_r_keys(q.at(0), q.at(1), q.at(2));
    if (key) {
      // Comparing data pointers checks that a found key is a view into the map's storage and not a
      // copy or the joined candidate.
      EXPECT_EQ(key->data(), s_keys ? stored_key_data(m.hash_s, *key)
                                    : stored_key_data(m.hash_r, *key));
    }
    return key;
  });
}

struct FindCase {
  const char* name;
  bool s_keys;
  std::vector<std::string> stored;  // in map order
  std::vector<std::string> query;   // three guides, or three genes and a sample
  // The stored key, kAbsent, or one of the fault texts.
  std::string expected;
  friend void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }
};

class FindKeys : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindKeys, StoredKeyAbsentOrFault) {
  const FindCase& c = GetParam();
  const auto m = model_with_keys(c.s_keys, c.stored);
  ASSERT_TRUE(m);
  EXPECT_EQ(find_in(*m, c.s_keys, c.query), c.expected);
}

// A join of the query in the given order that is stored wins at once. Otherwise the stored keys
// are visited in map order, and the first whose three pieces are a rearrangement of the query
// wins. A key that does not split into three pieces, reached before any match, faults. Repeated
// names must repeat the same number of times: {A, A, B} matches B_A_A but not A_B_B. A name
// containing '_' can hit only by the join, because visited keys are split on every '_'.
INSTANTIATE_TEST_SUITE_P(
    RKeys, FindKeys,
    ::testing::Values(
        FindCase{"rearranged", false, {"D_A_B"}, {"A", "B", "D"}, "D_A_B"},
        FindCase{"exact_beats_earlier_match", false, {"B_A_D", "A_B_D"}, {"A", "B", "D"}, "A_B_D"},
        FindCase{"first_of_two_matches", false, {"B_A_D", "D_B_A"}, {"A", "B", "D"}, "B_A_D"},
        FindCase{"first_of_two_matches_other_order", false, {"D_B_A", "B_A_D"}, {"A", "B", "D"},
                 "D_B_A"},
        FindCase{"repeats_match", false, {"A_B_B", "B_A_A"}, {"A", "A", "B"}, "B_A_A"},
        FindCase{"repeats_differ", false, {"A_B_B"}, {"A", "A", "B"}, kAbsent},
        FindCase{"repeats_differ_other_way", false, {"B_A_A"}, {"A", "B", "B"}, kAbsent},
        FindCase{"no_match", false, {"X_Y_Z", "A_B_E"}, {"A", "B", "D"}, kAbsent},
        FindCase{"empty_map", false, {}, {"A", "B", "D"}, kAbsent},
        FindCase{"malformed_before_match", false, {"A_B_D_E", "D_A_B"}, {"A", "B", "D"}, kRFault},
        FindCase{"malformed_without_match", false, {"X_Y_Z", "Q"}, {"A", "B", "D"}, kRFault},
        FindCase{"malformed_after_match", false, {"D_A_B", "A_B"}, {"A", "B", "D"}, "D_A_B"},
        FindCase{"malformed_skipped_by_exact_hit", false, {"A_B", "A_B_D"}, {"A", "B", "D"},
                 "A_B_D"},
        FindCase{"empty_name_by_scan", false, {"A__D"}, {"", "A", "D"}, "A__D"},
        FindCase{"empty_names_by_scan", false, {"__A"}, {"A", "", ""}, "__A"},
        FindCase{"underscore_names_exact_hit", false, {"A_B_D_E"}, {"A_B", "D", "E"}, "A_B_D_E"},
        FindCase{"underscore_name_not_split_on_miss", false, {"D_E_A", "B_D_E"},
                 {"A_B", "D", "E"}, kAbsent},
        FindCase{"byte_exact", false, {"a_B_D", "A_B_D "}, {"A", "B", "D"}, kAbsent}),
    [](const auto& info) { return std::string(info.param.name); });

// For s keys only the three genes may be rearranged; the fourth piece must equal the sample, so a
// key that holds the sample elsewhere is absent.
INSTANTIATE_TEST_SUITE_P(
    SKeys, FindKeys,
    ::testing::Values(
        FindCase{"rearranged", true, {"G3_G1_G2_S1"}, {"G1", "G2", "G3", "S1"}, "G3_G1_G2_S1"},
        FindCase{"other_sample", true, {"G3_G1_G2_S2"}, {"G1", "G2", "G3", "S1"}, kAbsent},
        FindCase{"sample_must_match", true, {"G3_G1_G2_S2", "G2_G3_G1_S1"},
                 {"G1", "G2", "G3", "S1"}, "G2_G3_G1_S1"},
        FindCase{"sample_is_not_rearranged", true, {"S1_G2_G3_G1"}, {"G1", "G2", "G3", "S1"},
                 kAbsent},
        FindCase{"exact_beats_earlier_match", true, {"G2_G1_G3_S1", "G1_G2_G3_S1"},
                 {"G1", "G2", "G3", "S1"}, "G1_G2_G3_S1"},
        FindCase{"first_of_two_matches", true, {"G3_G2_G1_S1", "G2_G1_G3_S1"},
                 {"G1", "G2", "G3", "S1"}, "G3_G2_G1_S1"},
        FindCase{"repeats_match", true, {"G1_G2_G2_S1", "G2_G1_G1_S1"}, {"G1", "G1", "G2", "S1"},
                 "G2_G1_G1_S1"},
        FindCase{"repeats_differ", true, {"G1_G2_G2_S1"}, {"G1", "G1", "G2", "S1"}, kAbsent},
        FindCase{"empty_map", true, {}, {"G1", "G2", "G3", "S1"}, kAbsent},
        FindCase{"malformed_before_match", true, {"G1_G2_S1", "G2_G1_G3_S1"},
                 {"G1", "G2", "G3", "S1"}, kSFault},
        FindCase{"malformed_after_match", true, {"G2_G1_G3_S1", "G1_G2_S1"},
                 {"G1", "G2", "G3", "S1"}, "G2_G1_G3_S1"},
        FindCase{"malformed_skipped_by_exact_hit", true, {"G1_G2_G3_S1_X", "G1_G2_G3_S1"},
                 {"G1", "G2", "G3", "S1"}, "G1_G2_G3_S1"},
        FindCase{"empty_names_by_scan", true, {"_G1__"}, {"", "", "G1", ""}, "_G1__"}),
    [](const auto& info) { return std::string(info.param.name); });

// The finders keep answering from the same model: several queries in a row,
// hits and misses mixed, each as if it were the first.
TEST(FindKeysRepeated, SameModelManyQueries) {
  // The last key, "A_B", is malformed. {A, B, D} misses A_B_D but matches B_A_D first in the
  // visit. {A, A, C} matches no well-formed key, reaches "A_B", and faults. Later queries still
  // answer normally after that fault.
  const auto m = model_with_keys(false, {"B_A_D", "C_C_A", "D_B_A", "A_B"});
  ASSERT_TRUE(m);
  const struct {
    std::vector<std::string> query;
    std::string expected;
  } calls[] = {
      {{"A", "B", "D"}, "B_A_D"}, {{"A", "C", "C"}, "C_C_A"}, {{"D", "B", "A"}, "D_B_A"},
      {{"A", "A", "C"}, kRFault}, {{"B", "A", "D"}, "B_A_D"}, {{"C", "A", "C"}, "C_C_A"},
  };
  for (const auto& c : calls) EXPECT_EQ(find_in(*m, false, c.query), c.expected);
}

// The literal visit: exact hit, else every stored key in map order, split and
// compared with every order of the names.
template <std::size_t N, class V>
std::string visiting_scan(const KeyMap<V>& map, const std::vector<std::string>& q,
                          const std::string& fault) {
  // The join of the query in the given order; the sample stays last for s keys.
  const std::string candidate =
      N == 3 ? join_key({q[0], q[1], q[2]}) : join_key({q[0], q[1], q[2], q[3]});
  // An empty map is absent before any key is built or split.
  if (map.empty()) return kAbsent;
  if (map.find(candidate) != nullptr) return candidate;
  // Only the three names are rearranged; for s keys the sample q[3] is compared on its own below.
  std::array<std::string_view, 3> names{q[0], q[1], q[2]};
  for (const auto& entry : map) {
    const auto parts = split_exact<N>(entry.key);
    // The first malformed key the visit reaches ends it with the fault, even if a later key would
    // match.
    if (!parts) return fault;
    // The sample check comes after the split, so a malformed key with any sample still faults.
    if (N == 4 && (*parts)[N - 1] != q[3]) continue;
    std::array<std::string_view, 3> order = names;
    // Sorting first lets next_permutation go through every distinct order once, so repeated names
    // give fewer orders: {A, A, B} gives 3, not 6.
    std::sort(order.begin(), order.end());
    do {
      if (order[0] == (*parts)[0] && order[1] == (*parts)[1] && order[2] == (*parts)[2])
        return entry.key;
    } while (std::next_permutation(order.begin(), order.end()));
  }
  return kAbsent;
}

TEST(FindKeysRandom, IndexAgreesWithVisitingScan) {
  std::mt19937 rng(20240611);
  // The empty name makes doubled, leading and trailing separators common.
  const std::array<std::string, 4> names{"", "A", "B", "C"};
  const std::array<std::string, 3> samples{"", "S", "T"};
  auto pick = [&](const auto& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };

  ::testing::internal::CaptureStderr();  // every fault writes a diagnostic
  int found = 0, found_despite_malformed = 0, absent = 0, faulted = 0;
  std::string mismatches;
  for (int model = 0; model < 400; ++model) {
    // Odd models test s keys with four parts, even models r keys with three.
    const bool s_keys = model % 2 == 1;
    const std::size_t parts = s_keys ? 4 : 3;
    std::vector<std::string> stored;
    // From 0 to 9 keys, so some maps are empty.
    const int count = std::uniform_int_distribution<int>(0, 9)(rng);
    for (int k = 0; k < count; ++k) {
      // Mostly well-formed keys; now and then one with a part too few or too many.
      std::size_t n = parts;
      // About 8 keys in 100 are drawn malformed, half with a part too few and half with a part too
      // many.
      if (chance(8)) n = chance(50) ? parts - 1 : parts + 1;
      std::string key;
      for (std::size_t p = 0; p < n; ++p) {
        if (p > 0) key += '_';
        // For s keys only the last part is drawn from the samples.
        key += (s_keys && p == n - 1) ? pick(samples) : pick(names);
      }
      stored.push_back(std::move(key));
    }
    // No name or sample contains '_', so a key is well-formed exactly when it has parts - 1
    // separators.
    const bool has_malformed = std::any_of(stored.begin(), stored.end(), [&](const std::string& k) {
      return static_cast<std::size_t>(std::count(k.begin(), k.end(), '_')) != parts - 1;
    });
    const auto m = model_with_keys(s_keys, stored);
    // A model that fails to build ends the loop.
    if (!m) break;

    for (int query = 0; query < 12; ++query) {
      std::vector<std::string> q{pick(names), pick(names), pick(names)};
      if (s_keys) q.push_back(pick(samples));
      const std::string expected =
          s_keys ? visiting_scan<4>(m->hash_s, q, kSFault) : visiting_scan<3>(m->hash_r, q, kRFault);
      const std::string actual = find_in(*m, s_keys, q);
      // Mismatches are gathered into one text so that a single EXPECT_EQ reports all of them.
      if (actual != expected) {
        mismatches += "model " + std::to_string(model) + " query " + std::to_string(query) +
                      ": got " + actual + ", visit gives " + expected + "\n";
      }
      if (expected == kAbsent) {
        ++absent;
      } else if (expected.rfind("fault: ", 0) == 0) {
        ++faulted;
      } else {
        ++found;
        // Counts hits in maps that also hold a malformed key; such a hit needs an exact join or a
        // match the visit reaches before the malformed key.
        if (has_malformed) ++found_despite_malformed;
      }
    }
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mismatches, "");
  // The random maps must exercise every outcome, including a match that comes
  // before a malformed key.
  EXPECT_GT(found, 0);
  EXPECT_GT(found_despite_malformed, 0);
  EXPECT_GT(absent, 0);
  EXPECT_GT(faulted, 0);
}

// The finders built in blocks, one after another or on the pool, answer as
// the visit does and number the names in order of first sight, whatever the
// block size: maps with many rearrangements of the same names (so that keys
// go past first_ to exact_), with and without a malformed key, the malformed
// key and the first sight of names falling in various blocks.
template <std::size_t N>
void check_block_schedules(std::mt19937& rng, std::string& mismatches) {
  // "DD" is a name longer than one byte, and the sample "A" equals a gene name, so a sample can
  // sit where a name could.
  const std::array<std::string, 5> names{"", "A", "B", "C", "DD"};
  const std::array<std::string, 3> samples{"S", "", "A"};
  const auto pick = [&](const auto& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  // Only the fourth part of an s key is drawn from the samples.
  const auto query_name = [&](std::size_t p) { return N == 4 && p == 3 ? pick(samples) : pick(names); };
  for (int model = 0; model < 12; ++model) {
    KeyMap<int> map;
    // From 1 to 400 keys, enough to span many blocks of 1, 7 or 64 keys.
    const int count = std::uniform_int_distribution<int>(1, 400)(rng);
    // None, one, or two malformed keys (a part too many, then one too few).
    const auto at = [&] { return std::uniform_int_distribution<int>(0, count)(rng); };
    // Models 0, 3, 6 and 9 draw no malformed key; the others draw one with a part too many, and
    // models 2, 5, 8 and 11 also draw one with a part too few.
    const int malformed_at = model % 3 == 0 ? -1 : at();
    const int short_at = model % 3 == 2 ? at() : -1;
    for (int k = 0; k < count; ++k) {
      const std::size_t parts = k == malformed_at ? N + 1 : k == short_at ? N - 1 : N;
      std::string key = query_name(0);
      // An extra part past N draws from the pool of the last position, so a long s key ends in two
      // samples.
      for (std::size_t p = 1; p < parts; ++p) key += "_" + query_name(std::min(p, N - 1));
      map.insert(key, k);
    }
    // Built with the default schedule; its name numbering is the reference for the block
    // schedules.
    NameIds one_walk_names;
    KeyFinder<N> one_walk;
    one_walk.build(map, one_walk_names);
    // Three block sizes, each built serially and on the pool.
    for (const std::size_t block_keys : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
      for (const bool parallel : {false, true}) {
        NameIds ids;
        KeyFinder<N> finder;
        finder.build(map, ids, FinderSchedule{block_keys, parallel});
        const std::string label = "model " + std::to_string(model) + " block " + std::to_string(block_keys) +
                                  (parallel ? " parallel" : "") + ": ";
        for (const auto& name : names) {
          // Each name must get the same number from every schedule, or none from each.
          if (ids.find(name) != one_walk_names.find(name)) mismatches += label + "number of " + name + "\n";
        }
        for (int query = 0; query < 60; ++query) {
          std::vector<std::string> q;
          std::array<std::string_view, N> parts;
          for (std::size_t p = 0; p < N; ++p) q.push_back(query_name(p));
          std::copy(q.begin(), q.end(), parts.begin());
          // The finder returns an entry index, or one of the kAbsent and kMalformed markers.
          const std::size_t i = finder.find(map, ids, parts);
          const std::string actual = i == KeyFinder<N>::kAbsent      ? kAbsent
                                     : i == KeyFinder<N>::kMalformed ? "fault"
                                                                     : std::string(map.entry(i).key);
          // The visit's fault text is "fault", the same text the kMalformed marker is mapped to
          // above.
          const std::string expected = visiting_scan<N>(map, q, "fault");
          if (actual != expected) mismatches += label + "got " + actual + ", visit gives " + expected + "\n";
        }
      }
    }
  }
}

// One generator feeds both part counts, so the four-part maps continue the three-part draws.
TEST(FindKeysBlocks, EveryScheduleAnswersAsTheVisit) {
  std::mt19937 rng(7351);
  std::string mismatches;
  check_block_schedules<3>(rng, mismatches);
  check_block_schedules<4>(rng, mismatches);
  EXPECT_EQ(mismatches, "");
}

}  // namespace
}  // namespace velkora
