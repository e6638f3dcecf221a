// A synthetic triple-guide screen: all 54 inputs of a model, and the model
// built from them. Used by the benchmarks and tests (CMake puts this
// directory on their include path); the Python package velkora_screens in
// the same directory is a port of the same recipe for the demo and the module
// tests, so the recipe below is the contract.
//
// Recipe (ScreenSpec: genes G, samples S, triples T, seed, repeat share p,
// control genes C):
// - Random numbers: splitmix64 seeded with `seed`; next():
//     state += 0x9E3779B97F4A7C15; z = state;
//     z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9; z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
//     return z ^ (z >> 31)                        (all modulo 2^64)
//   below(n) = next() % n; unit() = (next() >> 11) * 2^-53;
//   normal() = sqrt(-2 ln(1 - unit())) * cos(2 pi unit()) (first unit() inside the log).
// - Names, fixed width so that no name is a substring of another: gene i is
//   "G" + i in 5 digits ("G00007"); its guides are "g" + (3i + j) in 6 digits,
//   j = 0, 1, 2; sample k is "S" + k in 3 digits. Guide number u belongs to
//   gene u / 3.
// - Triples: draw u = below(3G), v = below(3G), w = below(3G), in that order,
//   until T distinct ordered triples (u, v, w) are drawn; a triple drawn again
//   is dropped.
//   With p > 0 every draw starts with unit() < p; when that holds the draw
//   is a repeat triple instead: odd = below(3G), twice = below(3C) (a control
//   guide) or, with C = 0, below(3G), then at = below(3); position `at`
//   holds odd and the other two hold twice. A repeat triple is listed under
//   every r key that holds both its guides and every s key that holds both
//   their genes, as designs that pair guides with control guides are; with
//   p = 0 no extra number is drawn, so such a screen is the plain one.
// - Control genes: genes 0 .. C-1; ncgenes lists them and ncguides their
//   guides, in order. They are ordinary genes otherwise.
// - Data keys: for each triple t in drawing order, for each sample k:
//   guide(u)_guide(v)_guide(w)_sample(k) at cell (t, k) of the T x S tau
//   arrays (hash_td in that order).
// - Stored keys, walking the triples in order: the first triple of each
//   multiset of guides gets the next r index; its r key is the three guide
//   names in the order left by shuffle3. Then the first triple of each
//   multiset of genes gets the next gene-triple number q, with the gene names
//   shuffled likewise, and s keys genes_sample(k) at cell (q, k) for every k
//   (hash_s q-major). shuffle3(a): for i = 2, 1: j = below(i + 1), swap a[i], a[j].
//   Multisets are keyed by the sorted numbers.
// - hash_x: guide u -> u (3G values); hash_y: gene_sample(k) -> (i, k),
//   gene-major (G x S); guide_to_gene_map and gene_to_guide_map (guides in
//   order j = 0, 1, 2) as above.
// - Planted model, drawn in this order: x_u = 1 + 0.1 normal() per guide;
//   y = 0.5 normal() per (gene, sample), gene-major; r = 0.2 normal() per r
//   index; s = 0.2 normal() per (q, k), q-major; then per data key in hash_td
//   order D = ((x_u y_gu + x_v y_gv) + x_w y_gw) + r s + 0.1 normal(), with y
//   taken in the data key's sample.
// - Starting values: all_x = all_xx = 1, all_y = 0, all_yy = 1, all_r = 0,
//   all_rr = 1, all_s = 0, all_ss = 1, all_tau = all_alpha = all_beta = 1;
//   priors mu = 0, tau = 1; MAE = [1e10]; MAE_THRESHOLD = 1e-6;
//   MAX_ITERATIONS = 10; flags off; sample_names, unique_guides and
//   unique_genes list the names in order; ncgenes and ncguides as above.
// - Impossible specs (std::invalid_argument): G = 0, S = 0, G > 99999,
//   T > (3G)^3, p outside [0, 1], C > G, or p T above half the
//   3 x 3G x (3C, or 3G when C = 0) possible repeat triples, which keeps
//   their rejection cheap.
//
// Cost: O(N) time and memory for N = T x S data keys (hash-set rejection of
// repeated triples).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cavi.hpp"

namespace velkora::bench {

struct ScreenSpec {
  std::uint32_t genes = 200;
  std::uint32_t samples = 5;
  std::uint64_t triples = 2000;
  std::uint64_t seed = 1;
  double repeat_share = 0;  // share of draws that are repeat triples
  std::uint32_t control_genes = 0;
};

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double normal() {
    const double u1 = 1.0 - unit();
    const double u2 = unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t state_;
};

inline std::string numbered(char prefix, std::uint64_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%0*llu", prefix, width, static_cast<unsigned long long>(n));
  return buf;
}

inline CaviInputs make_screen(const ScreenSpec& spec) {
  const std::uint64_t G = spec.genes, S = spec.samples, T = spec.triples;
  const std::uint64_t guides = 3 * G;
  const double p = spec.repeat_share;
  const std::uint64_t doubled = spec.control_genes > 0 ? 3 * std::uint64_t{spec.control_genes} : guides;
  if (G == 0 || S == 0 || G > 99999 || T > guides * guides * guides || !(p >= 0 && p <= 1) ||
      spec.control_genes > G || p * static_cast<double>(T) > 1.5 * static_cast<double>(guides * doubled))
    throw std::invalid_argument("synthetic screen: impossible spec");
  SplitMix64 rng(spec.seed);
  CaviInputs in;
  in.MAX_ITERATIONS = 10;
  in.MAE_THRESHOLD = 1e-6;
  in.MAE = {1e10};
  for (double* prio_tau : {&in.prio_tau_x, &in.prio_tau_xx, &in.prio_tau_y, &in.prio_tau_yy,
                           &in.prio_tau_r, &in.prio_tau_rr, &in.prio_tau_s, &in.prio_tau_ss})
    *prio_tau = 1.0;

  std::vector<std::string> gene(G), guide(guides), sample(S);
  for (std::uint64_t i = 0; i < G; ++i) gene[i] = numbered('G', i, 5);
  for (std::uint64_t u = 0; u < guides; ++u) guide[u] = numbered('g', u, 6);
  for (std::uint64_t k = 0; k < S; ++k) sample[k] = numbered('S', k, 3);
  in.sample_names = sample;
  in.unique_guides = guide;
  in.unique_genes = gene;
  for (std::uint64_t i = 0; i < spec.control_genes; ++i) {
    in.ncgenes.push_back(gene[i]);
    for (std::uint64_t j = 0; j < 3; ++j) in.ncguides.push_back(guide[3 * i + j]);
  }

  in.guide_to_gene_map.reserve(guides);
  in.gene_to_guide_map.reserve(G);
  for (std::uint64_t i = 0; i < G; ++i) {
    in.gene_to_guide_map.insert(gene[i], TextList{guide[3 * i], guide[3 * i + 1], guide[3 * i + 2]});
  }
  for (std::uint64_t u = 0; u < guides; ++u) in.guide_to_gene_map.insert(guide[u], gene[u / 3]);

  // Distinct ordered triples.
  std::vector<std::array<std::uint64_t, 3>> triple;
  triple.reserve(T);
  {
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(T);
    while (triple.size() < T) {
      std::array<std::uint64_t, 3> t;
      if (p > 0 && rng.unit() < p) {
        const std::uint64_t odd = rng.below(guides), twice = rng.below(doubled);
        t = {twice, twice, twice};
        t[rng.below(3)] = odd;
      } else {
        for (std::uint64_t& g : t) g = rng.below(guides);
      }
      if (seen.insert((t[0] * guides + t[1]) * guides + t[2]).second) triple.push_back(t);
    }
  }

  const auto sorted_code = [](std::array<std::uint64_t, 3> a, std::uint64_t base) {
    std::sort(a.begin(), a.end());
    return (a[0] * base + a[1]) * base + a[2];
  };
  const auto shuffle3 = [&](std::array<std::uint64_t, 3>& a) {
    for (std::uint64_t i = 2; i >= 1; --i) std::swap(a[i], a[rng.below(i + 1)]);
  };

  // Stored r and s keys.
  std::vector<std::uint64_t> r_of(T), q_of(T);
  std::uint64_t R = 0, Q = 0;
  {
    std::unordered_map<std::uint64_t, std::uint64_t> r_ids, q_ids;
    for (std::uint64_t t = 0; t < T; ++t) {
      const auto& [u, v, w] = triple[t];
      auto [rit, rnew] = r_ids.emplace(sorted_code(triple[t], guides), R);
      if (rnew) {
        std::array<std::uint64_t, 3> names{u, v, w};
        shuffle3(names);
        in.hash_r.insert(guide[names[0]] + "_" + guide[names[1]] + "_" + guide[names[2]], R);
        ++R;
      }
      r_of[t] = rit->second;
      const std::array<std::uint64_t, 3> genes{u / 3, v / 3, w / 3};
      auto [qit, qnew] = q_ids.emplace(sorted_code(genes, G), Q);
      if (qnew) {
        std::array<std::uint64_t, 3> names = genes;
        shuffle3(names);
        const std::string stem = gene[names[0]] + "_" + gene[names[1]] + "_" + gene[names[2]] + "_";
        for (std::uint64_t k = 0; k < S; ++k) in.hash_s.insert(stem + sample[k], Cell{Q, k});
        ++Q;
      }
      q_of[t] = qit->second;
    }
  }

  in.hash_x.reserve(guides);
  for (std::uint64_t u = 0; u < guides; ++u) in.hash_x.insert(guide[u], u);
  in.hash_y.reserve(G * S);
  for (std::uint64_t i = 0; i < G; ++i)
    for (std::uint64_t k = 0; k < S; ++k) in.hash_y.insert(gene[i] + "_" + sample[k], Cell{i, k});
  in.hash_td.reserve(T * S);
  for (std::uint64_t t = 0; t < T; ++t) {
    const auto& [u, v, w] = triple[t];
    const std::string stem = guide[u] + "_" + guide[v] + "_" + guide[w] + "_";
    for (std::uint64_t k = 0; k < S; ++k) in.hash_td.insert(stem + sample[k], Cell{t, k});
  }

  // Planted model and observations.
  std::vector<double> x(guides), y(G * S), r(R), s(Q * S);
  for (double& v : x) v = 1.0 + 0.1 * rng.normal();
  for (double& v : y) v = 0.5 * rng.normal();
  for (double& v : r) v = 0.2 * rng.normal();
  for (double& v : s) v = 0.2 * rng.normal();
  in.all_D.resize(T * S);
  for (std::uint64_t t = 0; t < T; ++t) {
    const auto& [u, v, w] = triple[t];
    for (std::uint64_t k = 0; k < S; ++k) {
      const double fit = ((x[u] * y[(u / 3) * S + k] + x[v] * y[(v / 3) * S + k]) +
                          x[w] * y[(w / 3) * S + k]) +
                         r[r_of[t]] * s[q_of[t] * S + k];
      in.all_D[t * S + k] = fit + 0.1 * rng.normal();
    }
  }

  in.all_x.assign(guides, 1.0);
  in.all_xx.assign(guides, 1.0);
  in.all_x_nrow = guides;
  in.all_y.assign(G * S, 0.0);
  in.all_yy.assign(G * S, 1.0);
  in.all_y_nrow = G;
  in.all_y_ncol = S;
  in.all_r.assign(R, 0.0);
  in.all_rr.assign(R, 1.0);
  in.all_r_nrow = R;
  in.all_s.assign(Q * S, 0.0);
  in.all_ss.assign(Q * S, 1.0);
  in.all_s_nrow = Q;
  in.all_s_ncol = S;
  in.all_tau.assign(T * S, 1.0);
  in.all_alpha.assign(T * S, 1.0);
  in.all_beta.assign(T * S, 1.0);
  in.all_tau_nrow = T;
  in.all_tau_ncol = S;
  return in;
}

// The model built from the inputs (moved in). Throws std::runtime_error on a
// shape error, which make_screen never produces.
inline std::unique_ptr<CAVI> build_screen_model(CaviInputs in) {
  NewResult r = CAVI::new_(std::move(in));
  if (auto* e = std::get_if<ShapeError>(&r)) throw std::runtime_error(e->description());
  return std::move(std::get<std::unique_ptr<CAVI>>(r));
}

}  // namespace velkora::bench
