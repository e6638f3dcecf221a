// Steps that compute their keys at once, and the sums they reuse, against
// the same steps run strictly key after key: values, printed lines, the
// fault and where it comes, and poisoned locks, at 1, 2, 3 and 8 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gaussian_step.hpp"
#include "model_arrays.hpp"
#include "pass_fixture.hpp"
#include "pass_memo.hpp"
#include "synthetic_screen.hpp"
#include "update_r.hpp"
#include "update_s.hpp"
#include "update_tau.hpp"
#include "update_x.hpp"
#include "update_y.hpp"

namespace velkora {
namespace {

using testing::fault_message;
using testing::ModelInputs;
using testing::same_snapshot;
using testing::Snapshot;
using testing::ThreadSetting;

// The two ways a step runs its keys.
enum class Way { at_once, key_after_key };

// One step of a pass, run either way.
using Step = void (*)(CAVI&, Way);

template <GaussianStep (*Describe)(CAVI&)>
void gaussian(CAVI& m, Way way) {
  if (way == Way::at_once) {
    run_keys_at_once(m, Describe(m));
  } else {
    run_key_after_key(m, Describe(m));
  }
}

void precision(CAVI& m, Way way) {
  if (way == Way::at_once) {
    update_tau_keys_at_once(m);
  } else {
    update_tau_key_after_key(m);
  }
}

void fit_error(CAVI& m, Way) { m.calc_MAE(); }

constexpr Step kX = gaussian<x_step>, kXX = gaussian<xx_step>, kY = gaussian<y_step>, kYY = gaussian<yy_step>,
               kR = gaussian<r_step>, kRR = gaussian<rr_step>, kS = gaussian<s_step>, kSS = gaussian<ss_step>,
               kTau = precision, kMae = fit_error;
constexpr Step kPass[] = {kX, kXX, kY, kYY, kR, kRR, kS, kSS, kTau, kMae};

// Everything a run of steps leaves behind.
struct Outcome {
  std::string output;
  std::size_t steps_done = 0;
  std::string fault;
  Snapshot values;
  std::vector<bool> poisoned;

  bool operator==(const Outcome& o) const {
    return output == o.output && steps_done == o.steps_done && fault == o.fault &&
           same_snapshot(values, o.values) && poisoned == o.poisoned;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "after " << o.steps_done << " steps, fault \"" << o.fault << "\", " << o.output.size()
            << " bytes printed";
}

// Runs `steps` on `m` the way `way` until one faults.
Outcome run_steps(CAVI& m, const testing::StringOutput& out, const std::vector<Step>& steps, Way way) {
  Outcome o;
  for (const Step step : steps) {
    try {
      step(m, way);
    } catch (const Fault& f) {
      o.fault = f.message();
      break;
    }
    ++o.steps_done;
  }
  o.output = out.text();
  o.values.MAE = *m.MAE.read();
  for (const ModelArray& a : kModelArrays) {
    const bool poisoned = (m.*a.field).is_poisoned();
    o.poisoned.push_back(poisoned);
    // A poisoned array cannot be read; its values are left out.
    o.values.arrays.push_back(poisoned ? std::vector<double>{} : (m.*a.field).read()->values());
  }
  return o;
}

std::vector<Step> passes(int n) {
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) steps.insert(steps.end(), std::begin(kPass), std::end(kPass));
  return steps;
}

// Runs `fresh` both ways at each thread count; all outcomes must agree.
void expect_same_both_ways(const std::string& name, const std::function<Outcome(Way)>& fresh,
                           std::optional<std::string> fault = std::nullopt) {
  std::optional<Outcome> first;
  for (const char* threads : {"1", "2", "3", "8"}) {
    ThreadSetting setting(threads);
    const Outcome at_once = fresh(Way::at_once);
    const Outcome key_after_key = fresh(Way::key_after_key);
    EXPECT_EQ(at_once, key_after_key) << name << " at " << threads << " threads";
    if (!first) {
      first = at_once;
      if (fault) {
        EXPECT_EQ(at_once.fault, *fault) << name;
      }
    } else {
      EXPECT_EQ(at_once, *first) << name << " at " << threads << " threads against 1";
    }
  }
}

// --- Random screens with a hand-built index ------------------------------

// A screen of 8 genes of 3 guides, 3 samples, 400 data keys.
ModelInputs small_screen() { return testing::screen_inputs(8, 3, 3, 400, 11); }

// The keys of `f` with their lists, as set_family takes them.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> family_of(const testing::HandLookup& index,
                                                                         Family f) {
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> keys;
  const FamilyMap& fam = *index.lookup().find(f);
  for (std::size_t i = 0; i < fam.size(); ++i) {
    const auto list = fam.list(i);
    keys.emplace_back(std::string(fam.keys[i]), std::vector<std::uint32_t>(list.begin(), list.end()));
  }
  return keys;
}

struct Scenario {
  const char* name;
  std::function<void(ModelInputs&)> inputs = [](ModelInputs&) {};
  std::function<void(testing::HandLookup&, const CAVI&)> index = [](testing::HandLookup&, const CAVI&) {};
  std::function<void(CAVI&)> before = [](CAVI&) {};
  const char* fault = "";
};

// Data key `of` of the inputs with its guide number `guide` named "nosuch",
// a guide of the same gene that hash_x lacks.
std::string unreadable_key(const ModelInputs& in, std::size_t of, std::size_t guide) {
  auto parts = *split_exact<4>(in.hash_td[of].first);
  parts[guide] = "nosuch";
  return join_key({parts[0], parts[1], parts[2], parts[3]});
}

// Adds unreadable_key(in, of, guide) to the inputs, on the cell of data key
// `of`, with nosuch's gene and an r key of its guides on the r position of
// key `of`. The screen families leave it out (they take the screen's keys).
void add_unreadable_key(ModelInputs& in, std::size_t of, std::size_t guide) {
  const auto parts = *split_exact<4>(in.hash_td[of].first);
  const std::string replaced(parts[guide]);
  for (const auto& [g, gene] : in.guide_to_gene_map)
    if (g == replaced) {
      in.guide_to_gene_map.emplace_back("nosuch", gene);
      break;
    }
  const std::string r_key = join_key({parts[0], parts[1], parts[2]});
  for (const auto& [key, index] : in.hash_r)
    if (key == r_key) {
      auto names = std::vector<std::string>{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
      names[guide] = "nosuch";
      in.hash_r.emplace_back(join_key({names[0], names[1], names[2]}), index);
      break;
    }
  const Cell cell = in.hash_td[of].second;
  in.hash_td.emplace_back(unreadable_key(in, of, guide), cell);
}

// The first data key with its second guide unreadable: added to the inputs,
// and its record.
void add_unreadable_first_key(ModelInputs& in) { add_unreadable_key(in, 0, 1); }
std::uint32_t unreadable_record(testing::HandLookup& index, const CAVI& m) {
  auto parts = *split_exact<4>(m.hash_td.entry(0).key);
  return index.add_record(join_key({parts[0], "nosuch", parts[2], parts[3]}));
}

// Adds `rec` to the list of the middle key of family `f`.
void add_to_middle_key(testing::HandLookup& index, Family f, std::uint32_t rec) {
  auto keys = family_of(index, f);
  keys[keys.size() / 2].second.push_back(rec);
  index.set_family(f, keys);
}

// The fault of a record whose guide "nosuch" is not an x key.
constexpr const char* kNoSuchGuide = "missing entry: the key \"nosuch\" is not in hash_x";

// A scenario: the unreadable record of add_unreadable_first_key added to the
// list of the middle key of family `f`, faulting there.
Scenario unreadable_in_middle_key(const char* name, Family f) {
  return {.name = name,
          .inputs = add_unreadable_first_key,
          .index = [f](testing::HandLookup& index,
                       const CAVI& m) { add_to_middle_key(index, f, unreadable_record(index, m)); },
          .fault = kNoSuchGuide};
}

// An index change: in each family of `families`, the second key repeated at
// the end and the middle key repeated before the fourth.
std::function<void(testing::HandLookup&, const CAVI&)> repeat_keys(std::vector<Family> families) {
  return [families](testing::HandLookup& index, const CAVI&) {
    for (const Family f : families) {
      auto keys = family_of(index, f);
      keys.push_back(keys[1]);
      keys.insert(keys.begin() + 3, keys[keys.size() / 2]);
      index.set_family(f, keys);
    }
  };
}

// Whether the steps of family `f` evaluate each record's terms once on the
// index `m` holds (record_terms.hpp).
bool sweeps(CAVI& m, Family f) {
  const auto index = m.lookup.read();
  const FamilyMap& fam = *index->find(f);
  return lists_repay_a_sweep(*index, fam, shared_lists(m.pass_memo(), f, fam, m.lookup.generation()));
}

// Every r key's list followed by the next key's, so that each record sits in
// two r lists.
void records_in_two_r_lists(testing::HandLookup& index, const CAVI&) {
  auto keys = family_of(index, Family::r);
  auto doubled = keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& next = keys[(i + 1) % keys.size()].second;
    doubled[i].second.insert(doubled[i].second.end(), next.begin(), next.end());
  }
  index.set_family(Family::r, doubled);
}

const Scenario kScenarios[] = {
    {"plain"},
    {.name = "shared_positions",
     .inputs =
         [](ModelInputs& in) {
           in.hash_r[5].second = in.hash_r[2].second;
           in.hash_s[7].second = in.hash_s[1].second;
           in.hash_y[4].second = in.hash_y[0].second;
           in.hash_td[9].second = in.hash_td[3].second;  // two data keys on one cell
         }},
    {.name = "repeated_keys", .index = repeat_keys({Family::x, Family::y, Family::r, Family::s, Family::tau})},
    {.name = "equal_lists_of_different_keys",
     .index =
         [](testing::HandLookup& index, const CAVI&) {
           for (const Family f : {Family::y, Family::r, Family::s}) {
             auto keys = family_of(index, f);
             for (std::size_t i = 1; i < keys.size(); i += 2) keys[i].second = keys[i - 1].second;
             index.set_family(f, keys);
           }
         }},
    unreadable_in_middle_key("unreadable_record_in_a_middle_r_key", Family::r),
    {.name = "records_in_two_r_lists", .index = records_in_two_r_lists},
    {.name = "unreadable_record_in_two_r_lists",
     .inputs = add_unreadable_first_key,
     .index =
         [](testing::HandLookup& index, const CAVI& m) {
           add_to_middle_key(index, Family::r, unreadable_record(index, m));
           records_in_two_r_lists(index, m);
         },
     .fault = kNoSuchGuide},
    // The x step meets the record through its gathered table.
    unreadable_in_middle_key("unreadable_record_in_a_middle_x_key", Family::x),
    // An s key that no record reads, stored outside all_s: the s step
    // faults at its store (with debug, at its old-value line).
    {.name = "bad_position_of_an_s_key",
     .inputs = [](ModelInputs& in) { in.hash_s.emplace_back("G0_G0_G0_S9", Cell{0, 1}); },
     .fault = "missing entry: the cell (0, 1) is outside all_s of shape (350, 1)"},
    {.name = "poisoned_rr",
     .before = [](CAVI& m) { testing::poison(m.all_rr); },
     .fault = "poisoned lock: all_rr was being written when an earlier fault occurred"},
    {.name = "poisoned_ss_target",
     .before = [](CAVI& m) { testing::poison(m.all_ss); },
     .fault = "poisoned lock: all_ss was being written when an earlier fault occurred"},
    {.name = "poisoned_alpha",
     .before = [](CAVI& m) { testing::poison(m.all_alpha); },
     .fault = "poisoned lock: all_alpha was being written when an earlier fault occurred"},
};

TEST(KeysAtOnce, HandIndexedScreensMatchKeyAfterKey) {
  for (const Scenario& c : kScenarios) {
    for (const bool debug : {false, true}) {
      auto fresh = [&](Way way) {
        ModelInputs in = small_screen();
        in.verbose = in.debug = debug;
        const std::size_t screen_keys = in.hash_td.size();
        c.inputs(in);
        testing::IndexedModel model(std::move(in));
        model.index.add_screen_families(screen_keys);
        c.index(model.index, *model.m);
        model.index.install(*model.m);
        c.before(*model.m);
        // The x and y steps evaluate each record's terms once; so do the r
        // steps where each record sits in two r lists.
        for (const Family f : {Family::x, Family::y}) EXPECT_TRUE(sweeps(*model.m, f)) << c.name;
        if (std::string(c.name).find("two_r_lists") != std::string::npos) {
          EXPECT_TRUE(sweeps(*model.m, Family::r));
        }
        return run_steps(*model.m, model.out, passes(2), way);
      };
      expect_same_both_ways(std::string(c.name) + (debug ? " debug" : ""), fresh,
                            *c.fault ? std::optional<std::string>(c.fault) : std::nullopt);
    }
  }
}

// The precision step alone, with keys whose records cannot be read among
// keys that own their cells: those keys take the checked path at their
// turn, after the keys before them are stored.
TEST(KeysAtOnce, PrecisionStepWithAnUnreadableMiddleKey) {
  for (const bool debug : {false, true}) {
    auto fresh = [&](Way way) {
      ModelInputs in = small_screen();
      in.debug = debug;
      const std::size_t screen_keys = in.hash_td.size();
      // The middle key's data key with a first guide that hash_x lacks, on
      // the middle key's cell.
      const std::string unreadable = unreadable_key(in, screen_keys / 2, 0);
      add_unreadable_key(in, screen_keys / 2, 0);
      testing::IndexedModel model(std::move(in));
      model.index.add_screen_families(screen_keys);
      auto tau = family_of(model.index, Family::tau);
      tau[tau.size() / 2].second = {model.index.add_record(unreadable)};
      model.index.set_family(Family::tau, tau);
      model.index.install(*model.m);
      return run_steps(*model.m, model.out, {kTau, kTau}, way);
    };
    expect_same_both_ways(debug ? "debug" : "plain", fresh, kNoSuchGuide);
  }
}

// --- The y step's keys on one shared run ----------------------------------

// Points every key of `f` whose list equals an earlier key's list at that
// key's run of entries, as build_lookup lays out the sample keys of a gene.
void share_equal_runs(CAVI& m, Family f) {
  auto index = m.lookup.write();
  FamilyMap& fam = *index->families[static_cast<std::size_t>(f)];
  for (std::size_t i = 0; i < fam.size(); ++i)
    for (std::size_t k = 0; k < i; ++k) {
      const auto a = fam.list(i), b = fam.list(k);
      if (std::equal(a.begin(), a.end(), b.begin(), b.end())) {
        fam.lists[i] = fam.lists[k];
        break;
      }
    }
}

// Runs `steps` on the screen `in` changed by `c`, its index built by hand
// with the y keys of a gene on one run; `after` sees the model and the
// outcome.
Outcome run_on_shared_runs(ModelInputs in, const Scenario& c, const std::vector<Step>& steps, Way way,
                           const std::function<void(CAVI&, const Outcome&)>& after = {}) {
  const std::size_t screen_keys = in.hash_td.size();
  c.inputs(in);
  testing::IndexedModel model(std::move(in));
  model.index.add_screen_families(screen_keys);
  c.index(model.index, *model.m);
  model.index.install(*model.m);
  share_equal_runs(*model.m, Family::y);
  c.before(*model.m);
  const Outcome o = run_steps(*model.m, model.out, steps, way);
  if (after) after(*model.m, o);
  return o;
}

// The y keys sample-major (G0_S0, G1_S0, ..., G0_S1, ...): the keys of one
// gene share a run without standing next to each other.
void interleave_samples(testing::HandLookup& index, const CAVI&) {
  auto keys = family_of(index, Family::y);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first.substr(a.first.find('_')) < b.first.substr(b.first.find('_'));
  });
  index.set_family(Family::y, keys);
}

// all_y with more cells than 16-bit offsets reach, the second gene's cells
// beyond them: the copied runs then keep the index's offsets.
void y_cells_beyond_16_bits(ModelInputs& in) {
  const std::uint64_t rows = in.all_y_nrow + 70000 / in.all_y_ncol;
  in.all_y.resize(rows * in.all_y_ncol, 0.75);
  in.all_yy.resize(rows * in.all_y_ncol, 0.8);
  for (auto& [key, cell] : in.hash_y)
    if (cell.row == 1) cell.row = rows - 1;
  in.all_y_nrow = rows;
}

// An index change: the unreadable record of add_unreadable_first_key in the
// middle of the y lists of keys [first, last).
std::function<void(testing::HandLookup&, const CAVI&)> unreadable_record_in_y_keys(std::size_t first,
                                                                                 std::size_t last) {
  return [first, last](testing::HandLookup& index, const CAVI& m) {
    const std::uint32_t rec = unreadable_record(index, m);
    auto keys = family_of(index, Family::y);
    for (std::size_t i = first; i < last; ++i)
      keys[i].second.insert(keys[i].second.begin() + std::ptrdiff_t(keys[i].second.size() / 2), rec);
    index.set_family(Family::y, keys);
  };
}

// Screens of 4 genes, so that a gene's y list spans several pieces of the
// cut, whose y keys of one gene share one run: next to each other or not,
// another key between two keys on one run, a record that cannot be read in
// the middle of a shared run, keys without resolved targets (each stored by
// its texts between the others).
TEST(KeysAtOnce, YKeysOnSharedRunsMatchKeyAfterKey) {
  const Scenario cases[] = {
      {"consecutive"},
      {.name = "interleaved", .index = interleave_samples},
      {.name = "other_key_between",
       .index =
           [](testing::HandLookup& index, const CAVI&) {
             auto keys = family_of(index, Family::y);
             keys.insert(keys.begin() + 4, keys[0]);  // after the first key of the second gene
             index.set_family(Family::y, keys);
           }},
      {.name = "unreadable_record_in_a_shared_run",
       .inputs = add_unreadable_first_key,
       .index = unreadable_record_in_y_keys(3, 6),  // the second gene's keys
       .fault = kNoSuchGuide},
      {.name = "no_resolved_targets",
       .before = [](CAVI& m) { m.lookup.write()->families[std::size_t(Family::y)]->targets.clear(); }},
      {.name = "offsets_beyond_16_bits", .inputs = y_cells_beyond_16_bits},
  };
  for (const Scenario& c : cases) {
    for (const bool debug : {false, true}) {
      auto fresh = [&](Way way) {
        ModelInputs in = testing::screen_inputs(4, 3, 3, 3000, 17);
        in.debug = debug;
        return run_on_shared_runs(std::move(in), c, passes(2), way);
      };
      expect_same_both_ways(std::string(c.name) + (debug ? " debug" : ""), fresh,
                            *c.fault ? std::optional<std::string>(c.fault) : std::nullopt);
    }
  }
}

// --- Long lists folded block by block --------------------------------------

// Screens of 12 genes, 2 samples and 40,000 data keys: every guide's and
// gene's list is folded block by block (blocked_fold.hpp) over two blocks of
// records. Lists with a record that cannot be read in the middle of a long
// list (folded again with the records' roles tested, the fault raised at
// the key's turn), lists whose records descend (every piece added after the
// blocks), and keys repeated out of order.
TEST(KeysAtOnce, ListsFoldedByBlocksMatchKeyAfterKey) {
  const auto reverse_lists = [](testing::HandLookup& index, const CAVI&) {
    for (const Family f : {Family::x, Family::y}) {
      auto keys = family_of(index, f);
      for (std::size_t i = 0; i < keys.size(); i += 2) std::reverse(keys[i].second.begin(), keys[i].second.end());
      index.set_family(f, keys);
    }
  };
  const Scenario cases[] = {
      {"plain"},
      unreadable_in_middle_key("unreadable_record_in_a_middle_x_key", Family::x),
      {.name = "unreadable_record_inside_a_y_run",
       .inputs = add_unreadable_first_key,
       .index =
           [](testing::HandLookup& index, const CAVI& m) {
             const std::uint32_t rec = unreadable_record(index, m);
             auto keys = family_of(index, Family::y);
             auto& list = keys[keys.size() / 2].second;
             list.insert(list.begin() + std::ptrdiff_t(list.size() / 3), rec);
             index.set_family(Family::y, keys);
           },
       .fault = kNoSuchGuide},
      {.name = "descending_lists", .index = reverse_lists},
      {.name = "repeated_keys", .index = repeat_keys({Family::x, Family::y})},
  };
  const ModelInputs screen = testing::screen_inputs(12, 3, 2, 40000, 23);
  for (const Scenario& c : cases) {
    auto fresh = [&](Way way) {
      // The companion steps first, so that a record that cannot be read is
      // met by the blocked folds before the x and y steps meet it. The xx
      // step's folds, and the yy step's once it has run, are made by blocks
      // (a fault in the xx step ends the run before the yy step).
      return run_on_shared_runs(screen, c, {kXX, kYY, kX, kY, kXX, kYY}, way, [&](CAVI& m, const Outcome& o) {
        if (way != Way::at_once) return;
        const auto& plans = m.pass_memo().blocked_lists;
        EXPECT_TRUE(plans[static_cast<std::size_t>(Family::x)].any()) << c.name;
        if (o.steps_done > 0) {
          EXPECT_TRUE(plans[static_cast<std::size_t>(Family::y)].any()) << c.name;
        }
      });
    };
    expect_same_both_ways(c.name, fresh, *c.fault ? std::optional<std::string>(c.fault) : std::nullopt);
  }
}

// The same screen through the r and s steps, whose many keys store on the
// pool when every sum is clean and every key has a cell of its own: with a
// record that cannot be read in a middle r key (the keys before it stored,
// the ones after it not), and with keys repeated out of order (two keys on
// one cell, the later one's value kept).
TEST(KeysAtOnce, ManyKeysStoredOnThePoolMatchKeyAfterKey) {
  const Scenario cases[] = {
      {"plain"},
      {.name = "unreadable_record_in_a_middle_r_key",
       .inputs = add_unreadable_first_key,
       .index =
           [](testing::HandLookup& index, const CAVI& m) {
             const std::uint32_t rec = unreadable_record(index, m);
             // The r key of the unreadable record reads its cell through
             // the record alone; the r keys keep cells of their own.
             auto keys = family_of(index, Family::r);
             std::erase_if(keys, [](const auto& k) { return k.first.find("nosuch") != std::string::npos; });
             keys[keys.size() / 2].second.push_back(rec);
             index.set_family(Family::r, keys);
           },
       .fault = kNoSuchGuide},
      {.name = "repeated_keys",
       .index =
           [](testing::HandLookup& index, const CAVI&) {
             auto keys = family_of(index, Family::r);
             keys.insert(keys.begin() + 3, keys[keys.size() / 2]);
             keys.push_back(keys[1]);
             index.set_family(Family::r, keys);
           }},
  };
  const ModelInputs screen = testing::screen_inputs(12, 3, 2, 40000, 23);
  for (const Scenario& c : cases) {
    auto fresh = [&](Way way) {
      return run_on_shared_runs(screen, c, {kR, kRR, kS, kSS, kR, kRR}, way, [&](CAVI& m, const Outcome&) {
        const auto index = m.lookup.read();
        const FamilyMap& r = *index->find(Family::r);
        EXPECT_GT(r.size(), 2 * std::size_t{4096}) << c.name;
        EXPECT_EQ(targets_stand_apart(m.pass_memo(), Family::r, r, m.lookup.generation()),
                  std::string(c.name) != "repeated_keys")
            << c.name;
      });
    };
    expect_same_both_ways(c.name, fresh, *c.fault ? std::optional<std::string>(c.fault) : std::nullopt);
  }
}

// Screens of 4 genes and 20 samples, whose x lists (about 5000 entries) and
// shared y runs (about 15000) are folded by the team of the pool's threads,
// as at a million data keys: key after key, with an unreadable record in the
// middle of a long x list or of a long shared run, with the samples of a
// gene apart, and with offsets beyond 16 bits.
TEST(KeysAtOnce, LongListsMatchKeyAfterKey) {
  const Scenario cases[] = {
      {"plain"},
      unreadable_in_middle_key("unreadable_record_in_a_long_x_list", Family::x),
      {.name = "unreadable_record_in_a_long_shared_run",
       .inputs = add_unreadable_first_key,
       .index = unreadable_record_in_y_keys(20, 40),  // the second gene's keys
       .fault = kNoSuchGuide},
      {.name = "interleaved", .index = interleave_samples},
      {.name = "offsets_beyond_16_bits", .inputs = y_cells_beyond_16_bits},
  };
  for (const Scenario& c : cases) {
    auto fresh = [&](Way way) {
      return run_on_shared_runs(testing::screen_inputs(4, 3, 20, 20000, 29), c, passes(2), way,
                                [&](CAVI& m, const Outcome&) {
                                  const auto index = m.lookup.read();
                                  for (const Family f : {Family::x, Family::y}) {
                                    const FamilyMap& fam = *index->find(f);
                                    EXPECT_GT(fam.list(fam.size() / 2).size(), kHandOffLength) << c.name;
                                  }
                                });
    };
    expect_same_both_ways(c.name, fresh, *c.fault ? std::optional<std::string>(c.fault) : std::nullopt);
  }
}

// --- Screens indexed by build_lookup (sample keys of a gene share a list) ---

TEST(KeysAtOnce, BuiltIndexScreenMatchesKeyAfterKey) {
  bench::ScreenSpec spec;
  spec.genes = 10;
  spec.samples = 3;
  spec.triples = 2000;  // y lists longer than one piece of the cut
  spec.seed = 5;
  CaviInputs in = bench::make_screen(spec);
  std::fill(in.all_y.begin(), in.all_y.end(), 0.5);
  std::fill(in.all_r.begin(), in.all_r.end(), 0.1);
  std::fill(in.all_s.begin(), in.all_s.end(), 0.2);
  for (const bool debug : {false, true}) {
    auto fresh = [&](Way way) {
      CaviInputs copy = in;
      copy.debug = debug;
      auto m = bench::build_screen_model(std::move(copy));
      testing::StringOutput out;
      m->set_output(out);
      m->build_lookup();
      for (const Family f : {Family::x, Family::y, Family::s}) EXPECT_TRUE(sweeps(*m, f));
      return run_steps(*m, out, passes(3), way);
    };
    expect_same_both_ways(debug ? "debug" : "plain", fresh);
  }
}

// --- Reused sums against recomputed ones -------------------------------------

// Steps called one by one, in other orders, with writes and a new index
// between them: a companion step may take over its base step's sums only
// while they still hold.
TEST(KeysAtOnce, ReusedSumsMatchRecomputedOnes) {
  auto scale = [](RwLock<Array> CAVI::*field, std::uint64_t at) {
    return [field, at](CAVI& m) { (*(m.*field).write())[at] *= 1.5; };
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(CAVI&, testing::IndexedModel&, Way)>> actions;
  };
  auto step = [](Step s) { return [s](CAVI& m, testing::IndexedModel&, Way way) { s(m, way); }; };
  auto write = [](std::function<void(CAVI&)> f) { return [f](CAVI& m, testing::IndexedModel&, Way) { f(m); }; };
  auto new_index = [](CAVI& m, testing::IndexedModel& model, Way) {
    auto r = family_of(model.index, Family::r);
    std::swap(r.front().second, r.back().second);  // same keys, other lists
    model.index.set_family(Family::r, r);
    model.index.install(m);
  };
  const Case cases[] = {
      {"base_then_companion", {step(kR), step(kRR), step(kS),
                               step(kSS)}},
      {"read_array_written_between", {step(kR), write(scale(&CAVI::all_s, 0)), step(kRR),
                                      step(kS), write(scale(&CAVI::all_rr, 1)), step(kSS)}},
      {"tau_written_between", {step(kS), step(kTau), step(kSS)}},
      {"companion_first", {step(kRR), step(kR), step(kRR)}},
      {"other_family_between", {step(kR), step(kX), step(kRR)}},
      {"new_index_between", {step(kR), new_index, step(kRR)}},
      {"companion_twice", {step(kYY), step(kY), step(kYY),
                           step(kYY)}},
  };
  for (const Case& c : cases) {
    auto fresh = [&](Way way) {
      testing::IndexedModel model(small_screen());
      model.index.add_screen_families();
      model.index.install(*model.m);
      for (const auto& action : c.actions) action(*model.m, model, way);
      return run_steps(*model.m, model.out, {}, way);
    };
    expect_same_both_ways(c.name, fresh);
  }
}

}  // namespace
}  // namespace velkora
