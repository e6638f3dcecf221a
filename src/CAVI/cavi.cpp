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

  // The twelve arrays, in the order of kModelArrays; the first that does not
  // fit ends new_. Inputs not yet taken over are released when this
  // function returns.
  struct Extents {
    std::uint64_t nrow;
    std::uint64_t ncol;
  };
  const Extents extents[kArrayShapeCount] = {  // by ArrayShape
      {in.all_x_nrow, 1}, {in.all_y_nrow, in.all_y_ncol}, {in.all_r_nrow, 1},
      {in.all_s_nrow, in.all_s_ncol}, {in.all_tau_nrow, in.all_tau_ncol}};
  for (std::size_t i = 0; i < kArrayCount; ++i) {
    const ModelArray& a = kModelArrays[i];
    const Extents e = extents[static_cast<std::size_t>(a.shape)];
    std::vector<double>& list = in.*a.input;
    auto built = is_two_dimensional(a.shape) ? Array::two_dimensional(std::move(list), e.nrow, e.ncol)
                                             : Array::one_dimensional(std::move(list), e.nrow);
    if (auto* error = std::get_if<ShapeError>(&built)) return *error;
    *((*m).*a.field).write() = std::move(std::get<Array>(built));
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
