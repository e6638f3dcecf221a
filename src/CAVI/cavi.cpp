// The model state: construction with the shape check, destruction, and the
// two entry points of a fit, build_lookup and start_CAVI, which hand over to
// the files doing the work (build_lookup.cpp, driver.cpp).
#include "cavi.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "build_lookup.hpp"
#include "driver.hpp"

namespace velkora {

CAVI::CAVI()
    : MAE("MAE"),
      all_x("all_x"),
      all_xx("all_xx"),
      all_y("all_y"),
      all_yy("all_yy"),
      all_r("all_r"),
      all_rr("all_rr"),
      all_s("all_s"),
      all_ss("all_ss"),
      all_tau("all_tau"),
      all_alpha("all_alpha"),
      all_beta("all_beta"),
      all_D("all_D"),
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

  // The twelve arrays, in this order; the first that does not fit ends new_.
  // Inputs not yet taken over are released when this function returns.
  struct Pending {
    RwLock<Array>* field;
    std::vector<double>* list;
    std::uint64_t nrow;
    std::uint64_t ncol;
    bool two_dimensional;
  };
  const Pending arrays[] = {
      {&m->all_x, &all_x, all_x_nrow, 1, false},
      {&m->all_xx, &all_xx, all_x_nrow, 1, false},
      {&m->all_y, &all_y, all_y_nrow, all_y_ncol, true},
      {&m->all_yy, &all_yy, all_y_nrow, all_y_ncol, true},
      {&m->all_r, &all_r, all_r_nrow, 1, false},
      {&m->all_rr, &all_rr, all_r_nrow, 1, false},
      {&m->all_s, &all_s, all_s_nrow, all_s_ncol, true},
      {&m->all_ss, &all_ss, all_s_nrow, all_s_ncol, true},
      {&m->all_tau, &all_tau, all_tau_nrow, all_tau_ncol, true},
      {&m->all_alpha, &all_alpha, all_tau_nrow, all_tau_ncol, true},
      {&m->all_beta, &all_beta, all_tau_nrow, all_tau_ncol, true},
      {&m->all_D, &all_D, all_tau_nrow, all_tau_ncol, true},
  };
  for (const Pending& p : arrays) {
    auto built = p.two_dimensional ? Array::two_dimensional(std::move(*p.list), p.nrow, p.ncol)
                                   : Array::one_dimensional(std::move(*p.list), p.nrow);
    if (auto* error = std::get_if<ShapeError>(&built)) return *error;
    *p.field->write() = std::move(std::get<Array>(built));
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

void CAVI::build_lookup() { fill_lookup(*this); }

void CAVI::start_CAVI() {
  build_lookup();
  run_passes(*this);
}

}  // namespace velkora
