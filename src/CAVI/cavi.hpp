// The model state `CAVI` of one call: every input, the parameter arrays behind
// their locks, and the reference index, with the declarations of the
// operations on it. This header pulls in only what the fields are made of
// (arrays, maps, locks, the index type, the output), never the collectors,
// the driver or the steps, so every file that needs the model state can
// include it alone.
//
// Lifecycle: `new_` builds it (or returns the shape error of the first array
// that does not fit), `start_CAVI` builds the index and runs the passes, the
// caller copies the results under read guards and destroys it.
//
// Thread-safety: built, driven and destroyed on the calling thread. During
// parallel sections workers only read: unlocked fields freely (nothing
// changes them after `new_`), locked fields through views the calling thread
// took under read guards. Every write happens on the calling thread between
// parallel sections, under the field's write guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arrays.hpp"
#include "cavi_inputs.hpp"
#include "key_map.hpp"
#include "lookup.hpp"
#include "output.hpp"
#include "rw_lock.hpp"

namespace velkora {

// Index from the multiset of a stored key's names to the first stored key in
// map order, built on first need (utility.cpp).
struct KeyFinderIndex;
struct KeyFinderIndexDeleter {
  void operator()(KeyFinderIndex* p) const noexcept;
};

// What the steps keep from one call to the next (pass_memo.hpp).
struct PassMemo;
struct PassMemoDeleter {
  void operator()(PassMemo* p) const noexcept;
};

class CAVI;
using NewResult = std::variant<std::unique_ptr<CAVI>, ShapeError>;

class CAVI {
 public:
  // Builds the model state from the 54 inputs of start_inference, in its
  // parameter order (the rows of VELKORA_CAVI_INPUTS, cavi_inputs.hpp).
  // Checks the twelve array shapes and nothing else; never faults. Lists and
  // maps are moved in; arrays take over their lists.
  static NewResult new_(VELKORA_CAVI_INPUT_PARAMETERS);

  // The same, from the gathered inputs (moved in).
  static NewResult new_(CaviInputs inputs);

  CAVI(const CAVI&) = delete;
  CAVI& operator=(const CAVI&) = delete;
  ~CAVI();

  // Where progress and debug lines go (standard output unless set).
  void set_output(Output& out) noexcept { output_ = &out; }
  Output& output() const noexcept { return *output_; }

  // --- Key utilities (utility.cpp). Calling thread only: they change no field,
  // but the two finders build a per-model index on their first miss, so they
  // must not run on several threads at once. Results are views into the maps. ---
  // The gene stored for `guide`; "Failed to map guide to gene" if none.
  const std::string& guide_to_gene(std::string_view guide) const;
  // The guides stored for `gene`, caller's order; "Failed to map gene to guides" if none.
  const TextList& gene_to_guides(std::string_view gene) const;
  // The stored s key for genes a, b, c (in any order) and sample d, or none.
  // "Error find_s_key in utility" when the visit meets a malformed stored key.
  std::optional<std::string_view> find_s_keys(std::string_view a, std::string_view b,
                                              std::string_view c, std::string_view d) const;
  // The stored r key for guides a, b, c (in any order), or none.
  // "Error find_r_key in utility" when the visit meets a malformed stored key.
  std::optional<std::string_view> find_r_keys(std::string_view a, std::string_view b,
                                              std::string_view c) const;

  // --- Index and driver. Calling thread only. ---
  // Fills `lookup` once (the work is fill_lookup, build_lookup.cpp).
  void build_lookup();
  // build_lookup, then the passes (run_passes, driver.cpp).
  void start_CAVI();

  // --- Steps of a pass (update_*.cpp). Calling thread only. ---
  void update_x();
  void update_xx();
  void update_y();
  void update_yy();
  void update_r();
  void update_rr();
  void update_s();
  void update_ss();
  void update_tau();
  void calc_MAE();
  // What the steps keep from one call to the next, made on first use
  // (pass_memo.cpp).
  PassMemo& pass_memo();

  // --- Fields. Unlocked fields never change after new_. ---
  std::uint32_t MAX_ITERATIONS;
  bool verbose;
  bool debug;
  bool force;
  double MAE_THRESHOLD;
  double prio_mu_x, prio_tau_x, prio_mu_xx, prio_tau_xx;
  double prio_mu_y, prio_tau_y, prio_mu_yy, prio_tau_yy;
  double prio_mu_r, prio_tau_r, prio_mu_rr, prio_tau_rr;
  double prio_mu_s, prio_tau_s, prio_mu_ss, prio_tau_ss;
  TextList ncgenes;
  TextList ncguides;
  TextList sample_names;
  RwLock<std::vector<double>> MAE;
  IndexMap hash_x;
  RwLock<Array> all_x;
  RwLock<Array> all_xx;
  CellMap hash_y;
  RwLock<Array> all_y;
  RwLock<Array> all_yy;
  IndexMap hash_r;
  RwLock<Array> all_r;
  RwLock<Array> all_rr;
  CellMap hash_s;
  RwLock<Array> all_s;
  RwLock<Array> all_ss;
  CellMap hash_td;
  RwLock<Array> all_tau;
  RwLock<Array> all_alpha;
  RwLock<Array> all_beta;
  RwLock<Array> all_D;
  TextList unique_guides;
  TextList unique_genes;
  TextListMap gene_to_guide_map;
  TextMap guide_to_gene_map;
  RwLock<Lookup> lookup;

 private:
  CAVI();
  Output* output_;
  mutable std::unique_ptr<KeyFinderIndex, KeyFinderIndexDeleter> r_key_finder_;
  mutable std::unique_ptr<KeyFinderIndex, KeyFinderIndexDeleter> s_key_finder_;
  std::unique_ptr<PassMemo, PassMemoDeleter> pass_memo_;
};

}  // namespace velkora
