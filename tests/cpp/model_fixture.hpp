// Small builders for engine tests: the 54 inputs with neutral defaults (in
// a form tests can edit), a model built from them, and an Output that
// collects the printed lines.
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

// How a test writes an input: as the engine takes it, except that a map is
// a list of (key, value) pairs in insertion order, so that cases can build
// and edit it in place.
template <class T>
struct TestForm {
  using form = T;
  static T to_engine(T value) { return value; }
};
template <class V>
struct TestForm<KeyMap<V>> {
  using form = std::vector<std::pair<std::string, V>>;
  static KeyMap<V> to_engine(form entries) { return key_map(std::move(entries)); }
};

// The 54 inputs in the test form, one member per row of the engine's input
// table. Neutral defaults: a one-value history and unit prior precisions;
// everything else starts empty or zero.
struct ModelInputs {
  ModelInputs() {
    MAE = {1.0};
    prio_tau_x = prio_tau_xx = prio_tau_y = prio_tau_yy = 1;
    prio_tau_r = prio_tau_rr = prio_tau_s = prio_tau_ss = 1;
  }

#define VELKORA_TEST_INPUT_MEMBER(name, type, storage) typename TestForm<type>::form name{};
  VELKORA_EACH_CAVI_INPUT(VELKORA_TEST_INPUT_MEMBER)
#undef VELKORA_TEST_INPUT_MEMBER
};

// The engine's gathered inputs from the test form.
inline CaviInputs engine_inputs(ModelInputs in) {
  CaviInputs out;
#define VELKORA_TEST_INPUT_CONVERT(name, type, storage) \
  out.name = TestForm<type>::to_engine(std::move(in.name));
  VELKORA_EACH_CAVI_INPUT(VELKORA_TEST_INPUT_CONVERT)
#undef VELKORA_TEST_INPUT_CONVERT
  return out;
}

// Builds through the 54-argument new_, the form the model state names.
inline NewResult new_model(ModelInputs in) {
  CaviInputs e = engine_inputs(std::move(in));
#define VELKORA_TEST_ARGUMENT_FIRST(name, type, storage) std::move(e.name)
#define VELKORA_TEST_ARGUMENT_NEXT(name, type, storage) , std::move(e.name)
  return CAVI::new_(VELKORA_CAVI_INPUTS(VELKORA_TEST_ARGUMENT_FIRST, VELKORA_TEST_ARGUMENT_NEXT));
#undef VELKORA_TEST_ARGUMENT_FIRST
#undef VELKORA_TEST_ARGUMENT_NEXT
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
