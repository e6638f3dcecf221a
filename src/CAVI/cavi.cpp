// The model state: construction with the shape check, destruction, and the
// driver's two phases, build_lookup and start_CAVI.
#include "cavi.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "driver.hpp"
#include "faults.hpp"
#include "lookup_functions.hpp"
#include "model_arrays.hpp"

namespace velkora {

CAVI::CAVI()
    : MAE("MAE"),
      all_x(model_array_name(&CAVI::all_x)),
      all_xx(model_array_name(&CAVI::all_xx)),
      all_y(model_array_name(&CAVI::all_y)),
      all_yy(model_array_name(&CAVI::all_yy)),
      all_r(model_array_name(&CAVI::all_r)),
      all_rr(model_array_name(&CAVI::all_rr)),
      all_s(model_array_name(&CAVI::all_s)),
      all_ss(model_array_name(&CAVI::all_ss)),
      all_tau(model_array_name(&CAVI::all_tau)),
      all_alpha(model_array_name(&CAVI::all_alpha)),
      all_beta(model_array_name(&CAVI::all_beta)),
      all_D(model_array_name(&CAVI::all_D)),
      lookup("lookup"),
      output_(&standard_output()) {}

CAVI::~CAVI() = default;

NewResult CAVI::new_(bool verbose, bool debug, bool force, std::uint32_t MAX_ITERATIONS,
                     double MAE_THRESHOLD, TextList ncgenes, TextList ncguides,
                     TextList sample_names, std::vector<double> MAE, TextList unique_guides,
                     TextList unique_genes, TextMap guide_to_gene_map,
                     TextListMap gene_to_guide_map, double prio_mu_x, double prio_tau_x,
                     double prio_mu_xx, double prio_tau_xx, double prio_mu_y, double prio_tau_y,
                     double prio_mu_yy, double prio_tau_yy, double prio_mu_r, double prio_tau_r,
                     double prio_mu_rr, double prio_tau_rr, double prio_mu_s, double prio_tau_s,
                     double prio_mu_ss, double prio_tau_ss, IndexMap hash_x,
                     std::vector<double> all_x, std::vector<double> all_xx,
                     std::uint64_t all_x_nrow, CellMap hash_y, std::vector<double> all_y,
                     std::vector<double> all_yy, std::uint64_t all_y_nrow,
                     std::uint64_t all_y_ncol, IndexMap hash_r, std::vector<double> all_r,
                     std::vector<double> all_rr, std::uint64_t all_r_nrow, CellMap hash_s,
                     std::vector<double> all_s, std::vector<double> all_ss,
                     std::uint64_t all_s_nrow, std::uint64_t all_s_ncol, CellMap hash_td,
                     std::vector<double> all_tau, std::uint64_t all_tau_nrow,
                     std::uint64_t all_tau_ncol, std::vector<double> all_alpha,
                     std::vector<double> all_beta, std::vector<double> all_D) {
  std::unique_ptr<CAVI> m(new CAVI());

  // The twelve arrays, in the order of kModelArrays; the first that does not
  // fit ends new_. Inputs not yet taken over are released when this
  // function returns.
  std::vector<double>* const lists[kArrayCount] = {&all_x,   &all_xx,    &all_y,    &all_yy,
                                                   &all_r,   &all_rr,    &all_s,    &all_ss,
                                                   &all_tau, &all_alpha, &all_beta, &all_D};
  struct Extents {
    std::uint64_t nrow;
    std::uint64_t ncol;
  };
  const Extents extents[kArrayShapeCount] = {  // by ArrayShape
      {all_x_nrow, 1}, {all_y_nrow, all_y_ncol}, {all_r_nrow, 1}, {all_s_nrow, all_s_ncol},
      {all_tau_nrow, all_tau_ncol}};
  for (std::size_t i = 0; i < kArrayCount; ++i) {
    const ModelArray& a = kModelArrays[i];
    const Extents e = extents[static_cast<std::size_t>(a.shape)];
    auto built = is_two_dimensional(a.shape) ? Array::two_dimensional(std::move(*lists[i]), e.nrow, e.ncol)
                                             : Array::one_dimensional(std::move(*lists[i]), e.nrow);
    if (auto* error = std::get_if<ShapeError>(&built)) return *error;
    *((*m).*a.field).write() = std::move(std::get<Array>(built));
  }

  *m->MAE.write() = std::move(MAE);
  // `lookup` starts empty: no family is present until build_lookup stores it.

  m->MAX_ITERATIONS = MAX_ITERATIONS;
  m->verbose = verbose;
  m->debug = debug;
  m->force = force;
  m->MAE_THRESHOLD = MAE_THRESHOLD;
  m->prio_mu_x = prio_mu_x;
  m->prio_tau_x = prio_tau_x;
  m->prio_mu_xx = prio_mu_xx;
  m->prio_tau_xx = prio_tau_xx;
  m->prio_mu_y = prio_mu_y;
  m->prio_tau_y = prio_tau_y;
  m->prio_mu_yy = prio_mu_yy;
  m->prio_tau_yy = prio_tau_yy;
  m->prio_mu_r = prio_mu_r;
  m->prio_tau_r = prio_tau_r;
  m->prio_mu_rr = prio_mu_rr;
  m->prio_tau_rr = prio_tau_rr;
  m->prio_mu_s = prio_mu_s;
  m->prio_tau_s = prio_tau_s;
  m->prio_mu_ss = prio_mu_ss;
  m->prio_tau_ss = prio_tau_ss;
  m->ncgenes = std::move(ncgenes);
  m->ncguides = std::move(ncguides);
  m->sample_names = std::move(sample_names);
  m->hash_x = std::move(hash_x);
  m->hash_y = std::move(hash_y);
  m->hash_r = std::move(hash_r);
  m->hash_s = std::move(hash_s);
  m->hash_td = std::move(hash_td);
  m->unique_guides = std::move(unique_guides);
  m->unique_genes = std::move(unique_genes);
  m->gene_to_guide_map = std::move(gene_to_guide_map);
  m->guide_to_gene_map = std::move(guide_to_gene_map);
  return m;
}

NewResult CAVI::new_(CaviInputs in) {
  return new_(
      in.verbose, in.debug, in.force, in.MAX_ITERATIONS, in.MAE_THRESHOLD, std::move(in.ncgenes),
      std::move(in.ncguides), std::move(in.sample_names), std::move(in.MAE),
      std::move(in.unique_guides), std::move(in.unique_genes), std::move(in.guide_to_gene_map),
      std::move(in.gene_to_guide_map), in.prio_mu_x, in.prio_tau_x, in.prio_mu_xx, in.prio_tau_xx,
      in.prio_mu_y, in.prio_tau_y, in.prio_mu_yy, in.prio_tau_yy, in.prio_mu_r, in.prio_tau_r,
      in.prio_mu_rr, in.prio_tau_rr, in.prio_mu_s, in.prio_tau_s, in.prio_mu_ss, in.prio_tau_ss,
      std::move(in.hash_x), std::move(in.all_x), std::move(in.all_xx), in.all_x_nrow,
      std::move(in.hash_y), std::move(in.all_y), std::move(in.all_yy), in.all_y_nrow,
      in.all_y_ncol, std::move(in.hash_r), std::move(in.all_r), std::move(in.all_rr),
      in.all_r_nrow, std::move(in.hash_s), std::move(in.all_s), std::move(in.all_ss),
      in.all_s_nrow, in.all_s_ncol, std::move(in.hash_td), std::move(in.all_tau),
      in.all_tau_nrow, in.all_tau_ncol, std::move(in.all_alpha), std::move(in.all_beta),
      std::move(in.all_D));
}

// ---------------------------------------------------------------------------
// build_lookup
// ---------------------------------------------------------------------------

// Prints the phase lines and runs the six collectors in order; nothing is
// stored in `lookup` until all six families are built, so a fault leaves it
// empty. Records that cannot fault are built ahead in data-key order (for
// locality); the others are built, and fault, where a collector first lists
// them. The records table goes in with the first family.
void CAVI::build_lookup() {
  if (verbose) output().write("Extracting references for speed up.\n");
  RecordTable table(*this, read_index_shapes(*this));
  table.build_ahead();
  using Collector = FamilyMap (*)(RecordTable&);
  static constexpr std::pair<const char*, Collector> kPhases[] = {
      {"Extracting x values.\n", collect_all_x_keys},
      {"Extracting y values.\n", collect_all_y_keys},
      {"Extracting r values.\n", collect_all_r_keys},
      {"Extracting s values.\n", collect_all_s_keys},
      {"Extracting tau values.\n", collect_all_tau_keys},
      {"Extracting mae values.\n", collect_all_mae_keys},
  };
  std::array<FamilyMap, 6> families;
  for (std::size_t f = 0; f < families.size(); ++f) {
    if (verbose) output().write(kPhases[f].first);
    families[f] = kPhases[f].second(table);
  }
  for (std::size_t f = 0; f < families.size(); ++f) {
    auto index = lookup.write();
    if (f == 0) {
      index->records = std::move(table.records);
      index->positions = std::move(table.positions);
    }
    index->families[f] = std::move(families[f]);
  }
}

// ---------------------------------------------------------------------------
// start_CAVI
// ---------------------------------------------------------------------------

void CAVI::start_CAVI() {
  build_lookup();
  run_passes(*this);
}

namespace {

// The last value of the history and the one before it; the index fault when
// the history holds fewer than two values.
std::pair<double, double> last_two_mae(const CAVI& m) {
  const auto history = m.MAE.read();
  const std::size_t n = history->size();
  if (n < 1) raise_index_fault("MAE", n, -1);
  const double last = (*history)[n - 1];
  if (n < 2) raise_index_fault("MAE", n, static_cast<std::int64_t>(n) - 2);
  return {last, (*history)[n - 2]};
}

}  // namespace

void run_passes(CAVI& m) {
  for (std::uint32_t passes = 0; passes <= m.MAX_ITERATIONS;) {
    m.update_x();
    m.update_xx();
    m.update_y();
    m.update_yy();
    m.update_r();
    m.update_rr();
    m.update_s();
    m.update_ss();
    m.update_tau();
    m.calc_MAE();
    ++passes;
    if (m.verbose) {
      m.output().write("Iteration " + std::to_string(passes) + " complete.\n");
      const auto history = m.MAE.read();
      write_value_line(m.output(), "MAE at ", history->back());
    }
    if (!m.force) {
      const auto [last, previous] = last_two_mae(m);
      if (last > previous) {
        m.output().write(
            "Breaking CAVI: MAE increased with step. \n Init model with force=True if you want to keep going.\n");
        return;
      }
    }
    const auto [last, previous] = last_two_mae(m);
    if (std::fabs(last - previous) <= m.MAE_THRESHOLD) {
      m.output().write("Breaking CAVI: MAE_THRESHOLD reached.\n");
      return;
    }
  }
}

}  // namespace velkora
