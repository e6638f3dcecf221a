// The native body of start_inference: new_, start_CAVI, the copy of the
// twelve result fields under read guards held together, and destruction.
#include "start_inference.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "faults.hpp"
#include "model_arrays.hpp"

namespace velkora {
namespace {

std::vector<double> copy_of(const Array& a) {
  std::vector<double> out;
  out.reserve(a.size());
  out.assign(a.data(), a.data() + a.size());
  return out;
}

// Reads the twelve fields (MAE, then the returned arrays in table order)
// under twelve read guards, taken in result order and held together until
// the last copy is made; they are released in reverse.
NativeResult copy_results(const CAVI& m) {
  static_assert(1 + std::count_if(kModelArrays.begin(), kModelArrays.end(),
                                  [](const ModelArray& a) { return a.returned; }) == kResultCount);
  NativeResult result;
  result.reserve(kResultCount);
  const auto history = m.MAE.read();
  result.emplace_back(*history);
  std::vector<ReadGuard<Array>> guards;
  guards.reserve(kArrayCount);
  for (const ModelArray& array : kModelArrays) {
    if (!array.returned) continue;
    guards.push_back((m.*array.field).read());
    result.push_back(copy_of(*guards.back()));
  }
  while (!guards.empty()) guards.pop_back();
  return result;
}

}  // namespace

NativeResult start_inference(CaviInputs in, Output& out) {
  NewResult built = CAVI::new_(std::move(in));
  if (const auto* error = std::get_if<ShapeError>(&built)) {
    raise_fault("could not build the model state: " + error->description());
  }
  std::unique_ptr<CAVI> model = std::move(std::get<std::unique_ptr<CAVI>>(built));
  model->set_output(out);
  model->start_CAVI();
  NativeResult result = copy_results(*model);
  model.reset();
  return result;
}

}  // namespace velkora
