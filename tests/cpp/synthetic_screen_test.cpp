// The synthetic screen generator: screens pinned by a digest that the
// Python port pins too (so both draw the same screen, and a default screen
// stays what it was), the repeat triples with and without control genes, and
// the specs it refuses.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "synthetic_screen.hpp"

namespace velkora::testing {
namespace {

// FNV-1a over every text and number of the screen that the recipe draws,
// each followed by a newline; observations as their 64-bit patterns. The
// same walk is in tests/python/test_synthetic_screen.py.
class ScreenDigest {
 public:
  void feed(std::string_view text) {
    for (const char c : text) byte(static_cast<unsigned char>(c));
    byte('\n');
  }
  void feed(std::uint64_t n) { feed(std::to_string(n)); }
  std::uint64_t value() const { return h_; }

 private:
  void byte(unsigned char b) { h_ = (h_ ^ b) * 0x100000001B3ULL; }
  std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

std::uint64_t digest_of(const CaviInputs& in) {
  ScreenDigest d;
  for (const TextList* names : {&in.ncgenes, &in.ncguides, &in.sample_names, &in.unique_guides, &in.unique_genes})
    for (const std::string& name : *names) d.feed(name);
  for (const auto& e : in.guide_to_gene_map) {
    d.feed(e.key);
    d.feed(e.value);
  }
  for (const auto& e : in.gene_to_guide_map) {
    d.feed(e.key);
    for (const std::string& guide : e.value) d.feed(guide);
  }
  for (const IndexMap* map : {&in.hash_x, &in.hash_r})
    for (const auto& e : *map) {
      d.feed(e.key);
      d.feed(e.value);
    }
  for (const CellMap* map : {&in.hash_y, &in.hash_s, &in.hash_td})
    for (const auto& e : *map) {
      d.feed(e.key);
      d.feed(e.value.row);
      d.feed(e.value.col);
    }
  for (const double v : in.all_D) d.feed(std::bit_cast<std::uint64_t>(v));
  return d.value();
}

TEST(SyntheticScreen, PinnedDigests) {
  struct Case {
    bench::ScreenSpec spec;
    std::uint64_t digest;
  };
  const Case cases[] = {
      // Taken from the generator before it had repeat triples.
      {{.genes = 7, .samples = 2, .triples = 40, .seed = 3}, 0x3ff051382ddaa21dULL},
      {{.genes = 7, .samples = 2, .triples = 40, .seed = 3, .repeat_share = 0.3}, 0x7d923541c2544e42ULL},
      {{.genes = 9, .samples = 3, .triples = 60, .seed = 5, .repeat_share = 0.5, .control_genes = 2}, 0xaca705ddd763c1bbULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest_of(bench::make_screen(c.spec)), c.digest)
        << "repeat_share " << c.spec.repeat_share << ", control_genes " << c.spec.control_genes;
  }
}

// The guide numbers of each triple, read back from the data keys.
std::vector<std::array<std::uint64_t, 3>> triples_of(const CaviInputs& in) {
  std::vector<std::array<std::uint64_t, 3>> out;
  for (const auto& e : in.hash_td) {
    if (e.value.col != 0) continue;
    const std::string_view k = e.key;
    out.push_back({std::stoull(std::string(k.substr(1, 6))), std::stoull(std::string(k.substr(9, 6))),
                   std::stoull(std::string(k.substr(17, 6)))});
  }
  return out;
}

TEST(SyntheticScreen, RepeatTriplesDoubleAControlGuide) {
  // Without control genes any guide may be doubled; with them, only theirs.
  struct Case {
    std::uint32_t control_genes;
    std::uint64_t doubled_below;  // guide numbers a repeat triple doubles
  };
  for (const Case c : {Case{0, 60}, Case{2, 6}}) {
    const CaviInputs in = bench::make_screen(
        {.genes = 20, .samples = 2, .triples = 1000, .seed = 7, .repeat_share = 0.4, .control_genes = c.control_genes});
    std::uint64_t repeats = 0;
    for (const auto& [u, v, w] : triples_of(in)) {
      const bool doubled_control = (u == v && u < c.doubled_below) || (u == w && u < c.doubled_below) ||
                                   (v == w && v < c.doubled_below);
      repeats += doubled_control;
    }
    // 400 expected, plus the plain draws that repeat a guide by chance
    // (about 1 in 20 of 600 when any guide counts).
    EXPECT_GT(repeats, 340u) << c.control_genes;
    EXPECT_LT(repeats, 500u) << c.control_genes;
    ASSERT_EQ(in.ncgenes.size(), c.control_genes);
    ASSERT_EQ(in.ncguides.size(), 3u * c.control_genes);
    for (std::uint32_t i = 0; i < c.control_genes; ++i) {
      EXPECT_EQ(in.ncgenes[i], in.unique_genes[i]);
      for (std::uint32_t j = 0; j < 3; ++j) EXPECT_EQ(in.ncguides[3 * i + j], in.unique_guides[3 * i + j]);
    }
  }
}

TEST(SyntheticScreen, ImpossibleSpecsThrow) {
  const bench::ScreenSpec cases[] = {
      {.genes = 0},
      {.genes = 2, .samples = 0},
      {.genes = 1, .triples = 28},                     // more than the 27 ordered triples of 3 guides
      {.genes = 5, .repeat_share = -0.1},
      {.genes = 5, .repeat_share = 1.5},
      {.genes = 5, .repeat_share = std::nan("")},
      {.genes = 5, .control_genes = 6},
      {.genes = 10, .triples = 136, .repeat_share = 1, .control_genes = 1},  // over half of 270
  };
  for (const bench::ScreenSpec& spec : cases) {
    EXPECT_THROW(bench::make_screen(spec), std::invalid_argument)
        << spec.genes << " genes, " << spec.triples << " triples, share " << spec.repeat_share;
  }
  // Half of the possible repeat triples is still allowed.
  EXPECT_NO_THROW(bench::make_screen({.genes = 10, .triples = 135, .repeat_share = 1, .control_genes = 1}));
}

}  // namespace
}  // namespace velkora::testing
