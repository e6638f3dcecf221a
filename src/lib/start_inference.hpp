// The native body of start_inference: builds the model state from the 54
// converted inputs, runs the fit, copies the twelve result fields out and
// destroys the model state. Knows nothing of Python.
//
// Cost: the fit itself, plus one copy of each returned array.
// Called on the calling thread only; ends in a Fault (or std::bad_alloc) on
// any failure, after the model state has been destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include "cavi.hpp"
#include "output.hpp"

namespace velkora {

// The 54 inputs of start_inference, in its parameter order (the order in
// which CAVI::new_ takes them).
struct InferenceInputs {
  bool verbose = false;
  bool debug = false;
  bool force = false;
  std::uint32_t MAX_ITERATIONS = 0;
  double MAE_THRESHOLD = 0.0;
  TextList ncgenes;
  TextList ncguides;
  TextList sample_names;
  std::vector<double> MAE;
  TextList unique_guides;
  TextList unique_genes;
  TextMap guide_to_gene_map;
  TextListMap gene_to_guide_map;
  double prio_mu_x = 0.0, prio_tau_x = 0.0, prio_mu_xx = 0.0, prio_tau_xx = 0.0;
  double prio_mu_y = 0.0, prio_tau_y = 0.0, prio_mu_yy = 0.0, prio_tau_yy = 0.0;
  double prio_mu_r = 0.0, prio_tau_r = 0.0, prio_mu_rr = 0.0, prio_tau_rr = 0.0;
  double prio_mu_s = 0.0, prio_tau_s = 0.0, prio_mu_ss = 0.0, prio_tau_ss = 0.0;
  IndexMap hash_x;
  std::vector<double> all_x;
  std::vector<double> all_xx;
  std::uint64_t all_x_nrow = 0;
  CellMap hash_y;
  std::vector<double> all_y;
  std::vector<double> all_yy;
  std::uint64_t all_y_nrow = 0;
  std::uint64_t all_y_ncol = 0;
  IndexMap hash_r;
  std::vector<double> all_r;
  std::vector<double> all_rr;
  std::uint64_t all_r_nrow = 0;
  CellMap hash_s;
  std::vector<double> all_s;
  std::vector<double> all_ss;
  std::uint64_t all_s_nrow = 0;
  std::uint64_t all_s_ncol = 0;
  CellMap hash_td;
  std::vector<double> all_tau;
  std::uint64_t all_tau_nrow = 0;
  std::uint64_t all_tau_ncol = 0;
  std::vector<double> all_alpha;
  std::vector<double> all_beta;
  std::vector<double> all_D;
};

// The twelve returned lists, in this order: MAE, all_x, all_xx, all_y,
// all_yy, all_r, all_rr, all_s, all_ss, all_tau, all_alpha, all_beta.
// Two-dimensional arrays are flat, row-major.
using NativeResult = std::vector<std::vector<double>>;
inline constexpr std::size_t kResultCount = 12;

// Takes the inputs over, prints the run's lines through `out`, and returns
// the twelve lists. A shape error from new_ is a fault of the call.
NativeResult start_inference(InferenceInputs inputs, Output& out);

}  // namespace velkora
