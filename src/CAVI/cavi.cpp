// The model state: construction with the shape check, destruction, and the
// two entry points of a fit, build_lookup and start_CAVI, which hand over to
// the files doing the work (build_lookup.cpp, driver.cpp).
//
// Cost of new_: one shape check per array; no float value is copied, every
// list and map is moved in. Calling thread only.
#include "cavi.hpp"

#include <cstdint>
#include <iterator>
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

// The 54 arguments, gathered in parameter order.
NewResult CAVI::new_(VELKORA_CAVI_INPUT_PARAMETERS) {
#define VELKORA_GATHER_FIRST(name, type, storage) .name = std::move(name)
#define VELKORA_GATHER_NEXT(name, type, storage) , .name = std::move(name)
  return new_(CaviInputs{VELKORA_CAVI_INPUTS(VELKORA_GATHER_FIRST, VELKORA_GATHER_NEXT)});
#undef VELKORA_GATHER_FIRST
#undef VELKORA_GATHER_NEXT
}

NewResult CAVI::new_(CaviInputs in) {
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
      {&m->all_x, &in.all_x, in.all_x_nrow, 1, false},
      {&m->all_xx, &in.all_xx, in.all_x_nrow, 1, false},
      {&m->all_y, &in.all_y, in.all_y_nrow, in.all_y_ncol, true},
      {&m->all_yy, &in.all_yy, in.all_y_nrow, in.all_y_ncol, true},
      {&m->all_r, &in.all_r, in.all_r_nrow, 1, false},
      {&m->all_rr, &in.all_rr, in.all_r_nrow, 1, false},
      {&m->all_s, &in.all_s, in.all_s_nrow, in.all_s_ncol, true},
      {&m->all_ss, &in.all_ss, in.all_s_nrow, in.all_s_ncol, true},
      {&m->all_tau, &in.all_tau, in.all_tau_nrow, in.all_tau_ncol, true},
      {&m->all_alpha, &in.all_alpha, in.all_tau_nrow, in.all_tau_ncol, true},
      {&m->all_beta, &in.all_beta, in.all_tau_nrow, in.all_tau_ncol, true},
      {&m->all_D, &in.all_D, in.all_tau_nrow, in.all_tau_ncol, true},
  };
  // Every input the table marks as an array has its row above.
#define VELKORA_IS_ARRAY_field 0
#define VELKORA_IS_ARRAY_locked 0
#define VELKORA_IS_ARRAY_array 1
#define VELKORA_IS_ARRAY_shape 0
#define VELKORA_COUNT_ARRAY(name, type, storage) +VELKORA_IS_ARRAY_##storage
  static_assert(std::size(arrays) == 0 VELKORA_EACH_CAVI_INPUT(VELKORA_COUNT_ARRAY));
#undef VELKORA_COUNT_ARRAY
#undef VELKORA_IS_ARRAY_field
#undef VELKORA_IS_ARRAY_locked
#undef VELKORA_IS_ARRAY_array
#undef VELKORA_IS_ARRAY_shape
  for (const Pending& p : arrays) {
    auto built = p.two_dimensional ? Array::two_dimensional(std::move(*p.list), p.nrow, p.ncol)
                                   : Array::one_dimensional(std::move(*p.list), p.nrow);
    if (auto* error = std::get_if<ShapeError>(&built)) return *error;
    *p.field->write() = std::move(std::get<Array>(built));
  }

  // Then every other input, as the table says: the history behind its lock,
  // the rest into the field of its name (arrays are built above, shapes are
  // not kept). Nothing here can fail. `lookup` starts empty: no family is
  // present until build_lookup stores it.
#define VELKORA_STORE_field(name) m->name = std::move(in.name);
#define VELKORA_STORE_locked(name) *m->name.write() = std::move(in.name);
#define VELKORA_STORE_array(name)
#define VELKORA_STORE_shape(name)
#define VELKORA_STORE(name, type, storage) VELKORA_STORE_##storage(name)
  VELKORA_EACH_CAVI_INPUT(VELKORA_STORE)
#undef VELKORA_STORE
#undef VELKORA_STORE_field
#undef VELKORA_STORE_locked
#undef VELKORA_STORE_array
#undef VELKORA_STORE_shape
  return m;
}

void CAVI::build_lookup() { fill_lookup(*this); }

void CAVI::start_CAVI() {
  build_lookup();
  run_passes(*this);
}

}  // namespace velkora
