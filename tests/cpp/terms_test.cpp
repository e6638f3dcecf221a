// The eight per-record terms: their formulas (by checked reads and through
// the fused section), the checked reads' faults, and how a section reports the
// fault of the first failing record.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "gaussian_step.hpp"
#include "pass_fixture.hpp"
#include "update_r.hpp"
#include "update_s.hpp"
#include "update_x.hpp"
#include "update_y.hpp"

namespace velkora {
namespace {

using testing::fault_message;
using testing::kOneKey;
using testing::HandLookup;
using testing::make_model;
using testing::one_record_inputs;
using testing::RecordValues;
using testing::same_double;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Term { xn, xd, yn, yd, rn, rd, sn, sd };
const char* const kTermNames[] = {"x_numerator", "x_denominator", "y_numerator", "y_denominator",
                                  "r_numerator", "r_denominator", "s_numerator", "s_denominator"};

double by_read_rule(Term t, const CAVI& m, const LookupRecord& rec) {
  switch (t) {
    case Term::xn: return x_numerator(m, rec);
    case Term::xd: return x_denominator(m, rec);
    case Term::yn: return y_numerator(m, rec);
    case Term::yd: return y_denominator(m, rec);
    case Term::rn: return r_numerator(m, rec);
    case Term::rd: return r_denominator(m, rec);
    case Term::sn: return s_numerator(m, rec);
    case Term::sd: return s_denominator(m, rec);
  }
  return kNaN;
}

template <class Terms>
TermSums sums_of(const CAVI& m, const Lookup& l, std::span<const std::uint32_t> list) {
  return sum_terms<Terms>(m, l, list);
}

// The term summed by the fused section over `list` (+0.0 plus the term for
// a list of one record).
double by_section(Term t, const CAVI& m, const Lookup& l, std::span<const std::uint32_t> list) {
  switch (t) {
    case Term::xn: return sums_of<XTerms>(m, l, list).numerator;
    case Term::xd: return sums_of<XTerms>(m, l, list).denominator;
    case Term::yn: return sums_of<YTerms>(m, l, list).numerator;
    case Term::yd: return sums_of<YTerms>(m, l, list).denominator;
    case Term::rn: return sums_of<RTerms>(m, l, list).numerator;
    case Term::rd: return sums_of<RTerms>(m, l, list).denominator;
    case Term::sn: return sums_of<STerms>(m, l, list).numerator;
    case Term::sd: return sums_of<STerms>(m, l, list).denominator;
  }
  return kNaN;
}

struct OneRecord : testing::IndexedModel {
  explicit OneRecord(const RecordValues& v) : OneRecord(one_record_inputs(v)) {}
  explicit OneRecord(testing::ModelInputs in) : IndexedModel(std::move(in)), rec(index.add_record(kOneKey)) {}
  std::uint32_t rec;
};

// Adds data key g_<guide>_f_S on the cell of g_h_f_S: its second guide has
// H's gene and no x key.
void add_key_without_x(testing::ModelInputs& in, const std::string& guide) {
  in.hash_td.emplace_back("g_" + guide + "_f_S", Cell{0, 0});
  in.guide_to_gene_map.emplace_back(guide, "H");
  in.hash_r.emplace_back("g_" + guide + "_f", 0);
}

// --- Formulas -----------------------------------------------------------------

struct Expect {
  Term term;
  double value;
};

struct FormulaCase {
  const char* name;
  RecordValues values;
  std::vector<Expect> expected;
  friend void PrintTo(const FormulaCase& c, std::ostream* os) { *os << c.name; }
};

class TermFormula : public ::testing::TestWithParam<FormulaCase> {};

TEST_P(TermFormula, ReadRuleAndSectionAgree) {
  const FormulaCase& c = GetParam();
  OneRecord one(c.values);
  const std::uint32_t list[] = {one.rec};
  for (const Expect& e : c.expected) {
    const char* name = kTermNames[static_cast<int>(e.term)];
    EXPECT_TRUE(same_double(by_read_rule(e.term, *one.m, one.index.record(one.rec)), e.value))
        << name << " gave " << by_read_rule(e.term, *one.m, one.index.record(one.rec));
    EXPECT_TRUE(same_double(by_section(e.term, *one.m, one.index.lookup(), list), 0.0 + e.value)) << name;
  }
}

// The numerator taken apart and finished from all_x and all_y against the
// term read through the same positions: the same bits.
template <class Terms>
void expect_gathered_numerator_matches(const testing::IndexedModel& one, std::uint32_t rec, const char* name) {
  const HeldArrays held(*one.m, Terms::kArrays);
  const RecordPositions& p = one.index.lookup().positions[rec];
  ASSERT_EQ(p.readable & Terms::kNumeratorRoles, Terms::kNumeratorRoles);
  const FastReader rd(held.views(), p);
  const double finished = Terms::finish_numerator(Terms::gather(p, rd), held.views()[kArrX], held.views()[kArrY]);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(finished), std::bit_cast<std::uint64_t>(Terms::numerator(rd))) << name;
}

TEST_P(TermFormula, TakenApartNumeratorsFinishToTheSameBits) {
  OneRecord one(GetParam().values);
  expect_gathered_numerator_matches<XTerms>(one, one.rec, "x_numerator");
  expect_gathered_numerator_matches<YTerms>(one, one.rec, "y_numerator");
}

using testing::worked_example;

RecordValues bracket_1e16() {
  RecordValues v;
  v.tau = 1, v.D = 1e16, v.x_hj = 1, v.y_hl = 1, v.x_fk = 1, v.y_fl = 1;
  v.y_gl = 1, v.x_gi = 0, v.r = 0, v.s = 1;
  return v;
}

RecordValues with(RecordValues v, double RecordValues::*field, double value) {
  v.*field = value;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TermFormula,
    ::testing::Values(
        // 2*3 = 6 times ((10 - 2) - 1) - 1 = 6; the r and s numerators swap
        // in x_gi*y_gl = 9 for the last product and lead with s or r.
        FormulaCase{"worked_example",
                    worked_example(),
                    {{Term::xn, 36},
                     {Term::xd, 10},
                     {Term::yn, 36},
                     {Term::yd, 14},
                     {Term::rn, -4},
                     {Term::rd, 22},
                     {Term::sn, -4},
                     {Term::sd, 26}}},
        // One product at a time: 1e16 - 1 - 1 stays 1e16; the sum of the
        // products first would give 1e16 - 2.
        FormulaCase{"bracket_subtracts_one_product_at_a_time",
                    bracket_1e16(),
                    {{Term::xn, 1e16}, {Term::rn, 1e16}, {Term::yn, 0}, {Term::sn, 0}}},
        FormulaCase{"zero_tau_gives_zeros",
                    with(worked_example(), &RecordValues::tau, 0.0),
                    {{Term::xn, 0}, {Term::xd, 0}, {Term::yn, 0}, {Term::rd, 0}, {Term::sn, -0.0}}},
        FormulaCase{"zero_tau_times_infinity_is_nan",
                    with(with(worked_example(), &RecordValues::tau, 0.0), &RecordValues::y_gl, kInf),
                    {{Term::xn, kNaN}, {Term::xd, 0}}},
        FormulaCase{"nan_flows_through",
                    with(worked_example(), &RecordValues::D, kNaN),
                    {{Term::xn, kNaN}, {Term::xd, 10}, {Term::rn, kNaN}, {Term::sd, 26}}},
        FormulaCase{"infinite_observation",
                    with(worked_example(), &RecordValues::D, kInf),
                    {{Term::xn, kInf}, {Term::yn, kInf}}},
        FormulaCase{"infinity_minus_infinity_is_nan",
                    with(with(worked_example(), &RecordValues::D, kInf), &RecordValues::r, kInf),
                    {{Term::xn, kNaN}, {Term::rn, kInf}, {Term::sn, kInf}}},
        FormulaCase{"negative_zero_term",
                    with(with(worked_example(), &RecordValues::tau, -0.0), &RecordValues::yy_gl, 1.0),
                    {{Term::xd, -0.0}, {Term::xn, -0.0}}}));

// On a random screen every term of every record is the same by both readers.
TEST(TermFormula, FastAndCheckedReadersAgreeOnAScreen) {
  auto m = make_model(testing::screen_inputs(6, 3, 3, 400, 7));
  HandLookup index(*m);
  index.add_screen_families();
  for (std::uint32_t i = 0; i < m->hash_td.size(); ++i) {
    const std::uint32_t list[] = {i};
    for (int t = 0; t < 8; ++t) {
      const Term term = static_cast<Term>(t);
      ASSERT_TRUE(same_double(0.0 + by_read_rule(term, *m, index.record(i)),
                              by_section(term, *m, index.lookup(), list)))
          << kTermNames[t] << " record " << i;
    }
  }
}

// The store hands out room for every size asked, small and large (a large
// one laid out on huge pages where granted), aligned for its tables, and
// keeps the larger room for a smaller request.
TEST(RecordTermStoreRoom, GrowsAndKeepsItsRoom) {
  RecordTermStore store;
  TermPair* last = nullptr;
  for (const std::size_t n : {std::size_t{10}, std::size_t{1} << 20, std::size_t{3} << 20, std::size_t{1000}}) {
    TermPair* pairs = store.hold<TermPair>(n);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(pairs) % 64, 0u) << n;
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {double(i), -double(i)};
    EXPECT_EQ(pairs[n - 1].numerator, double(n - 1)) << n;
    if (n == 1000) {
      EXPECT_EQ(pairs, last);  // the room of the 3 Mi pairs
    }
    last = pairs;
  }
}

// The per-record tables of a sweep hold, for every record, the terms the
// fast reader gives, at one thread and at several.
TEST(TermFormula, SweptTablesHoldEachRecordsTerms) {
  auto m = make_model(testing::screen_inputs(10, 3, 3, 20000, 7));
  HandLookup index(*m);
  index.add_screen_families();
  const Lookup& l = index.lookup();
  for (const char* threads : {"1", "8"}) {
    testing::ThreadSetting setting(threads);
    const auto check = [&](auto terms, const char* name) {
      using Terms = decltype(terms);
      const HeldArrays held(*m, Terms::kArrays);
      const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
      // One store for both, as the steps share it: each table is read
      // before the next sweep replaces it.
      RecordTermStore store;
      const PairTable pairs = sweep_pairs<Terms>(held.views(), l, store);
      ASSERT_EQ(pairs.unreadable, 0u);
      for (std::uint32_t i = 0; i < l.positions.size(); ++i) {
        const FastReader rd(held.views(), l.positions[i]);
        ASSERT_EQ(bits(pairs.pairs[i].numerator), bits(Terms::numerator(rd))) << name << " record " << i;
        ASSERT_EQ(bits(pairs.pairs[i].denominator), bits(Terms::denominator(rd))) << name << " record " << i;
      }
      const GatheredTable gathered = sweep_gathered<Terms>(held.views(), l, store);
      ASSERT_EQ(gathered.unreadable, 0u);
      const auto* g = gathered.terms<std::uint32_t>();
      for (std::uint32_t i = 0; i < l.positions.size(); ++i) {
        const FastReader rd(held.views(), l.positions[i]);
        ASSERT_EQ(bits(g[i].denominator), bits(Terms::denominator(rd))) << name << " record " << i;
        ASSERT_EQ(bits(Terms::finish_numerator(g[i], held.views()[kArrX], held.views()[kArrY])),
                  bits(Terms::numerator(rd)))
            << name << " record " << i;
      }
    };
    check(XTerms{}, "x");
    check(YTerms{}, "y");
    check(RTerms{}, "r");
    check(STerms{}, "s");
  }
}

// --- The checked reads' faults ------------------------------------------------

struct FaultCase {
  const char* name;
  void (*change)(testing::ModelInputs&);
  const char* data_key;  // of the record
  std::vector<std::pair<Term, const char*>> faulting;  // the others give a value
  // A role text put in place of the record's own, for the read rule alone:
  // the index the engine builds names no such text, so no section meets it.
  std::string_view LookupRecord::*role = nullptr;
  const char* text = nullptr;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::pair<Term, const char*>> each(std::initializer_list<Term> terms, const char* message) {
  std::vector<std::pair<Term, const char*>> out;
  for (Term t : terms) out.emplace_back(t, message);
  return out;
}

class TermFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TermFaults, FaultingTermsRaiseTheReadRulesFault) {
  const FaultCase& c = GetParam();
  testing::ModelInputs in = one_record_inputs(worked_example());
  if (c.change) c.change(in);
  auto m = make_model(std::move(in));
  HandLookup index(*m);
  const std::uint32_t rec = index.add_record(c.data_key);
  const std::uint32_t list[] = {rec};
  LookupRecord texts = index.record(rec);
  if (c.role) texts.*c.role = c.text;
  auto fault_of = [&c](Term term) -> const char* {
    for (const auto& [t, message] : c.faulting)
      if (t == term) return message;
    return nullptr;
  };
  for (int t = 0; t < 8; ++t) {
    const Term term = static_cast<Term>(t);
    const char* own = fault_of(term);
    // A section computes both terms of its family and reports the
    // numerator's fault first.
    const char* numerators = fault_of(static_cast<Term>(t & ~1));
    const char* in_section = numerators ? numerators : own;
    if (own) {
      EXPECT_EQ(fault_message([&] { by_read_rule(term, *m, texts); }), own) << kTermNames[t];
    }
    if (in_section) {
      if (!c.role) {
        EXPECT_EQ(fault_message([&] { by_section(term, *m, index.lookup(), list); }), in_section) << kTermNames[t];
      }
    } else {
      EXPECT_TRUE(same_double(0.0 + by_read_rule(term, *m, texts),
                              by_section(term, *m, index.lookup(), list)))
          << kTermNames[t];
    }
    if (!own) (void)by_read_rule(term, *m, texts);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TermFaults,
    ::testing::Values(
        FaultCase{"guide_without_x_key",
                  [](testing::ModelInputs& in) {
                    in.hash_td.emplace_back("q_h_f_S", Cell{0, 0});
                    in.guide_to_gene_map.emplace_back("q", "G");
                    in.hash_r.emplace_back("q_h_f", 0);
                  },
                  "q_h_f_S",
                  each({Term::yn, Term::yd, Term::rn, Term::sn}, "missing entry: the key \"q\" is not in hash_x")},
        FaultCase{"index_equal_to_length",
                  [](testing::ModelInputs& in) { in.hash_x[1].second = 3; },
                  kOneKey,
                  each({Term::xn, Term::yn, Term::rn, Term::sn}, "missing entry: the index 3 is outside all_x of length 3")},
        // Column 3 of a 2 by 3 array is outside although 0 * 3 + 3 falls
        // inside the storage.
        FaultCase{"column_equal_to_column_count",
                  [](testing::ModelInputs& in) {
                    in.all_y.resize(6, 0.0);
                    in.all_yy.resize(6, 0.0);
                    in.all_y_nrow = 2;
                    in.hash_y[0].second = Cell{0, 3};
                  },
                  kOneKey,
                  {{Term::xn, "missing entry: the cell (0, 3) is outside all_y of shape (2, 3)"},
                   {Term::xd, "missing entry: the cell (0, 3) is outside all_yy of shape (2, 3)"},
                   {Term::rn, "missing entry: the cell (0, 3) is outside all_y of shape (2, 3)"},
                   {Term::sn, "missing entry: the cell (0, 3) is outside all_y of shape (2, 3)"}}},
        FaultCase{"data_key_outside_tau_shape",
                  [](testing::ModelInputs& in) { in.hash_td[0].second = Cell{1, 0}; },
                  kOneKey,
                  each({Term::xn, Term::xd, Term::yn, Term::yd, Term::rn, Term::rd, Term::sn, Term::sd},
                       "missing entry: the cell (1, 0) is outside all_tau of shape (1, 1)")},
        FaultCase{"s_key_absent",
                  nullptr,
                  kOneKey,
                  each({Term::xn, Term::yn, Term::rn, Term::rd}, "missing entry: the key \"G_H_F_T\" is not in hash_s"),
                  &LookupRecord::s,
                  "G_H_F_T"},
        FaultCase{"s_cell_outside_shape",
                  [](testing::ModelInputs& in) { in.hash_s[0].second = Cell{1, 0}; },
                  kOneKey,
                  {{Term::xn, "missing entry: the cell (1, 0) is outside all_s of shape (1, 1)"},
                   {Term::yn, "missing entry: the cell (1, 0) is outside all_s of shape (1, 1)"},
                   {Term::rn, "missing entry: the cell (1, 0) is outside all_s of shape (1, 1)"},
                   {Term::rd, "missing entry: the cell (1, 0) is outside all_ss of shape (1, 1)"}}},
        // hj and fk name the same guide: read twice, no fault.
        FaultCase{"same_guide_twice",
                  [](testing::ModelInputs& in) {
                    in.hash_td.emplace_back("g_h_h_S", Cell{0, 0});
                    in.hash_r.emplace_back("g_h_h", 0);
                    in.hash_s.emplace_back("G_H_H_S", Cell{0, 0});
                  },
                  "g_h_h_S",
                  {}}));

// --- Faults of a section --------------------------------------------------------

// A list of `n` good records with bad ones at chosen positions; each bad
// record misses a different second guide, so the message names it.
struct SectionList {
  SectionList(std::size_t n, const std::vector<std::string>& bad_guides = {})
      : one(inputs_with(bad_guides)), list(n, one.rec) {}
  static testing::ModelInputs inputs_with(const std::vector<std::string>& bad_guides) {
    testing::ModelInputs in = one_record_inputs(worked_example());
    for (const std::string& guide : bad_guides) add_key_without_x(in, guide);
    return in;
  }
  // Puts the record of g_<guide>_f_S (a guide of bad_guides) at j.
  void bad_at(std::size_t j, const std::string& guide) { list[j] = one.index.add_record("g_" + guide + "_f_S"); }
  std::string fault() {
    return fault_message([&] { sum_terms<XTerms>(*one.m, one.index.lookup(), list); });
  }
  OneRecord one;
  std::vector<std::uint32_t> list;
};

TEST(SectionFaults, FirstFailingRecordInListOrderIsReported) {
  struct Case {
    std::size_t n, first, second;
  };
  for (const Case c : {Case{3000, 1500, 2500}, Case{3000, 100, 2999}, Case{5, 1, 4}, Case{3000, 1499, 1500}}) {
    SectionList later_first(c.n, {"q1", "q2"});
    later_first.bad_at(c.second, "q2");
    later_first.bad_at(c.first, "q1");
    EXPECT_EQ(later_first.fault(), "missing entry: the key \"q1\" is not in hash_x") << c.n << " " << c.first;
  }
}

TEST(SectionFaults, PoisonedArrayIsMetWhereTheReadRuleMeetsIt) {
  {  // hj is read before s: its missing key comes first.
    SectionList s(1, {"q"});
    s.bad_at(0, "q");
    testing::poison(s.one.m->all_s);
    EXPECT_EQ(s.fault(), "missing entry: the key \"q\" is not in hash_x");
  }
  {
    SectionList s(2000);
    testing::poison(s.one.m->all_s);
    EXPECT_EQ(s.fault(), "poisoned lock: all_s was being written when an earlier fault occurred");
  }
  {  // Only the denominators read all_yy; an empty list reads nothing.
    OneRecord one(worked_example());
    testing::poison(one.m->all_yy);
    EXPECT_EQ(fault_message([&] {
                const std::uint32_t list[] = {one.rec};
                sum_terms<XTerms>(*one.m, one.index.lookup(), list);
              }),
              "poisoned lock: all_yy was being written when an earlier fault occurred");
    const TermSums none = sum_terms<XTerms>(*one.m, one.index.lookup(), {});
    EXPECT_TRUE(same_double(none.numerator, 0.0) && same_double(none.denominator, 0.0));
    EXPECT_TRUE(same_double(sum_terms<YTerms>(*one.m, one.index.lookup(), std::vector<std::uint32_t>(1, one.rec)).numerator,
                            0.0 + y_numerator(*one.m, one.index.record(one.rec))));
  }
}

}  // namespace
}  // namespace velkora
