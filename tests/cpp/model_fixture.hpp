// Small builders for engine tests: the 54 inputs with neutral defaults, a
// model built from them, and an Output that collects the printed lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cavi.hpp"
#include "faults.hpp"

namespace velkora::testing {

template <class V>
KeyMap<V> key_map(std::vector<std::pair<std::string, V>> entries) {
  KeyMap<V> m(entries.size());
  for (auto& [k, v] : entries) m.insert(std::move(k), std::move(v));
  return m;
}

struct ModelInputs {
  bool verbose = false;
  bool debug = false;
  bool force = false;
  std::uint32_t MAX_ITERATIONS = 0;
  double MAE_THRESHOLD = 0.0;
  TextList ncgenes, ncguides, sample_names;
  std::vector<double> MAE{1.0};
  TextList unique_guides, unique_genes;
  std::vector<std::pair<std::string, std::string>> guide_to_gene_map;
  std::vector<std::pair<std::string, TextList>> gene_to_guide_map;
  double prio_mu_x = 0, prio_tau_x = 1, prio_mu_xx = 0, prio_tau_xx = 1;
  double prio_mu_y = 0, prio_tau_y = 1, prio_mu_yy = 0, prio_tau_yy = 1;
  double prio_mu_r = 0, prio_tau_r = 1, prio_mu_rr = 0, prio_tau_rr = 1;
  double prio_mu_s = 0, prio_tau_s = 1, prio_mu_ss = 0, prio_tau_ss = 1;
  std::vector<std::pair<std::string, std::uint64_t>> hash_x;
  std::vector<double> all_x, all_xx;
  std::uint64_t all_x_nrow = 0;
  std::vector<std::pair<std::string, Cell>> hash_y;
  std::vector<double> all_y, all_yy;
  std::uint64_t all_y_nrow = 0, all_y_ncol = 0;
  std::vector<std::pair<std::string, std::uint64_t>> hash_r;
  std::vector<double> all_r, all_rr;
  std::uint64_t all_r_nrow = 0;
  std::vector<std::pair<std::string, Cell>> hash_s;
  std::vector<double> all_s, all_ss;
  std::uint64_t all_s_nrow = 0, all_s_ncol = 0;
  std::vector<std::pair<std::string, Cell>> hash_td;
  std::vector<double> all_tau;
  std::uint64_t all_tau_nrow = 0, all_tau_ncol = 0;
  std::vector<double> all_alpha, all_beta, all_D;
};

inline NewResult new_model(ModelInputs in) {
  return CAVI::new_(in.verbose, in.debug, in.force, in.MAX_ITERATIONS, in.MAE_THRESHOLD,
                    std::move(in.ncgenes), std::move(in.ncguides), std::move(in.sample_names),
                    std::move(in.MAE), std::move(in.unique_guides), std::move(in.unique_genes),
                    key_map(std::move(in.guide_to_gene_map)), key_map(std::move(in.gene_to_guide_map)),
                    in.prio_mu_x, in.prio_tau_x, in.prio_mu_xx, in.prio_tau_xx, in.prio_mu_y,
                    in.prio_tau_y, in.prio_mu_yy, in.prio_tau_yy, in.prio_mu_r, in.prio_tau_r,
                    in.prio_mu_rr, in.prio_tau_rr, in.prio_mu_s, in.prio_tau_s, in.prio_mu_ss,
                    in.prio_tau_ss, key_map(std::move(in.hash_x)), std::move(in.all_x),
                    std::move(in.all_xx), in.all_x_nrow, key_map(std::move(in.hash_y)),
                    std::move(in.all_y), std::move(in.all_yy), in.all_y_nrow, in.all_y_ncol,
                    key_map(std::move(in.hash_r)), std::move(in.all_r), std::move(in.all_rr),
                    in.all_r_nrow, key_map(std::move(in.hash_s)), std::move(in.all_s),
                    std::move(in.all_ss), in.all_s_nrow, in.all_s_ncol,
                    key_map(std::move(in.hash_td)), std::move(in.all_tau), in.all_tau_nrow,
                    in.all_tau_ncol, std::move(in.all_alpha), std::move(in.all_beta),
                    std::move(in.all_D));
}

// Builds the model; the inputs' shapes must fit.
inline std::unique_ptr<CAVI> make_model(ModelInputs in) {
  NewResult r = new_model(std::move(in));
  if (auto* e = std::get_if<ShapeError>(&r)) {
    ADD_FAILURE() << "unexpected " << e->description();
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<CAVI>>(r));
}

// Collects everything the engine prints.
class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const noexcept { return text_; }
  void clear() noexcept { text_.clear(); }

 private:
  std::string text_;
};

// Runs `f`, expects a Fault, returns its message ("" if none was raised).
template <class F>
std::string fault_message(F&& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.message();
  }
  ADD_FAILURE() << "no fault was raised";
  return {};
}

}  // namespace velkora::testing
