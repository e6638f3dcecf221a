// The 54 inputs of start_inference, written out once: the table
// VELKORA_CAVI_INPUTS, from which the gathered struct `CaviInputs`, the
// parameter list of the 54-argument CAVI::new_ and every forwarding between
// the two are made. A new input is one row here, in its parameter position.
// Also the value types the inputs are made of (Cell and the map and list
// names).
//
// Cost: none at run time; the table only expands to declarations and code.
// Thread-safety: plain values; a CaviInputs is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "key_map.hpp"

namespace velkora {

struct Cell {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

using TextList = std::vector<std::string>;
using IndexMap = KeyMap<std::uint64_t>;
using CellMap = KeyMap<Cell>;
using TextMap = KeyMap<std::string>;
using TextListMap = KeyMap<TextList>;

// One row per input, in start_inference's parameter order (the order in
// which CAVI::new_ takes them): ROW(name, type, storage). The first row goes
// through FIRST and every later one through NEXT, so that a comma-separated
// list can be made without a trailing comma; code that treats every row
// alike passes the same macro twice (VELKORA_EACH_CAVI_INPUT).
//
// `storage` says what new_ does with the input:
//   field  - moved into the model-state field of the same name
//   locked - moved into the field of the same name, behind its lock
//   array  - built into the locked array of the same name by the shape check
//   shape  - an extent for the shape check only; not kept
#define VELKORA_CAVI_INPUTS(FIRST, NEXT)                 \
  FIRST(verbose, bool, field)                            \
  NEXT(debug, bool, field)                               \
  NEXT(force, bool, field)                               \
  NEXT(MAX_ITERATIONS, std::uint32_t, field)             \
  NEXT(MAE_THRESHOLD, double, field)                     \
  NEXT(ncgenes, TextList, field)                         \
  NEXT(ncguides, TextList, field)                        \
  NEXT(sample_names, TextList, field)                    \
  NEXT(MAE, std::vector<double>, locked)                 \
  NEXT(unique_guides, TextList, field)                   \
  NEXT(unique_genes, TextList, field)                    \
  NEXT(guide_to_gene_map, TextMap, field)                \
  NEXT(gene_to_guide_map, TextListMap, field)            \
  NEXT(prio_mu_x, double, field)                         \
  NEXT(prio_tau_x, double, field)                        \
  NEXT(prio_mu_xx, double, field)                        \
  NEXT(prio_tau_xx, double, field)                       \
  NEXT(prio_mu_y, double, field)                         \
  NEXT(prio_tau_y, double, field)                        \
  NEXT(prio_mu_yy, double, field)                        \
  NEXT(prio_tau_yy, double, field)                       \
  NEXT(prio_mu_r, double, field)                         \
  NEXT(prio_tau_r, double, field)                        \
  NEXT(prio_mu_rr, double, field)                        \
  NEXT(prio_tau_rr, double, field)                       \
  NEXT(prio_mu_s, double, field)                         \
  NEXT(prio_tau_s, double, field)                        \
  NEXT(prio_mu_ss, double, field)                        \
  NEXT(prio_tau_ss, double, field)                       \
  NEXT(hash_x, IndexMap, field)                          \
  NEXT(all_x, std::vector<double>, array)                \
  NEXT(all_xx, std::vector<double>, array)               \
  NEXT(all_x_nrow, std::uint64_t, shape)                 \
  NEXT(hash_y, CellMap, field)                           \
  NEXT(all_y, std::vector<double>, array)                \
  NEXT(all_yy, std::vector<double>, array)               \
  NEXT(all_y_nrow, std::uint64_t, shape)                 \
  NEXT(all_y_ncol, std::uint64_t, shape)                 \
  NEXT(hash_r, IndexMap, field)                          \
  NEXT(all_r, std::vector<double>, array)                \
  NEXT(all_rr, std::vector<double>, array)               \
  NEXT(all_r_nrow, std::uint64_t, shape)                 \
  NEXT(hash_s, CellMap, field)                           \
  NEXT(all_s, std::vector<double>, array)                \
  NEXT(all_ss, std::vector<double>, array)               \
  NEXT(all_s_nrow, std::uint64_t, shape)                 \
  NEXT(all_s_ncol, std::uint64_t, shape)                 \
  NEXT(hash_td, CellMap, field)                          \
  NEXT(all_tau, std::vector<double>, array)              \
  NEXT(all_tau_nrow, std::uint64_t, shape)               \
  NEXT(all_tau_ncol, std::uint64_t, shape)               \
  NEXT(all_alpha, std::vector<double>, array)            \
  NEXT(all_beta, std::vector<double>, array)             \
  NEXT(all_D, std::vector<double>, array)

// Applies ROW to every input alike, in parameter order.
#define VELKORA_EACH_CAVI_INPUT(ROW) VELKORA_CAVI_INPUTS(ROW, ROW)

// `type name, ...`: the parameter list of the 54-argument CAVI::new_.
#define VELKORA_CAVI_INPUT_PARAMETER_FIRST(name, type, storage) type name
#define VELKORA_CAVI_INPUT_PARAMETER_NEXT(name, type, storage) , type name
#define VELKORA_CAVI_INPUT_PARAMETERS \
  VELKORA_CAVI_INPUTS(VELKORA_CAVI_INPUT_PARAMETER_FIRST, VELKORA_CAVI_INPUT_PARAMETER_NEXT)

// The 54 inputs gathered, for callers that convert them one by one before
// building the model state. Every member starts value-initialised (false,
// zero, empty).
struct CaviInputs {
#define VELKORA_CAVI_INPUT_MEMBER(name, type, storage) type name{};
  VELKORA_EACH_CAVI_INPUT(VELKORA_CAVI_INPUT_MEMBER)
#undef VELKORA_CAVI_INPUT_MEMBER
};

#define VELKORA_CAVI_INPUT_COUNT_ONE(name, type, storage) +1
inline constexpr std::size_t kCaviInputCount = 0 VELKORA_EACH_CAVI_INPUT(VELKORA_CAVI_INPUT_COUNT_ONE);
#undef VELKORA_CAVI_INPUT_COUNT_ONE
static_assert(kCaviInputCount == 54);

// The input names in parameter order, as start_inference's keywords.
#define VELKORA_CAVI_INPUT_NAME(name, type, storage) #name,
inline constexpr const char* kCaviInputNames[] = {VELKORA_EACH_CAVI_INPUT(VELKORA_CAVI_INPUT_NAME)};
#undef VELKORA_CAVI_INPUT_NAME

}  // namespace velkora
