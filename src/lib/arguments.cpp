// The argument stage of start_inference: the parameter table, matching with
// the exact error texts, conversion per kind, and the result lists.
//
// Cost: one pass over every argument. Exact lists and tuples are read by
// direct item access, exact floats without a call, dicts with PyDict_Next, so
// the common case costs no Python call per element. Any other object takes
// the general road (sequence check, iteration, the interpreter's conversions)
// and may run the caller's own code; whatever that code raises is the
// failure of the parameter being converted.
#include "arguments.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "faults.hpp"
#include "py_ref.hpp"
#include "start_inference.hpp"

namespace velkora::py {
namespace {

// ---------------------------------------------------------------------------
// Conversion of one value per kind. Each returns false with a pending Python
// error on failure.
// ---------------------------------------------------------------------------

// A general sequence reports a length that only reserves room; a length this
// large is not believed (the list grows as it is read instead).
constexpr Py_ssize_t kMaxTrustedReservation = Py_ssize_t{1} << 20;

bool to_flag(PyObject* o, bool& out) {
  if (!Py_IS_TYPE(o, &PyBool_Type)) {
    set_cannot_convert(o, "PyBool");
    return false;
  }
  out = (o == Py_True);
  return true;
}

// The index conversion: an exact int as it is, anything else through
// __index__.
PyRef to_index(PyObject* o) {
  if (PyLong_CheckExact(o)) return PyRef::borrow(o);
  return PyRef::steal(PyNumber_Index(o));
}

bool to_count32(PyObject* o, std::uint32_t& out) {
  PyRef index = to_index(o);
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_count(PyObject* o, std::uint64_t& out) {
  PyRef index = to_index(o);
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool to_number(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// The UTF-8 text of a str, viewed where the str keeps it: valid while the
// object is alive.
bool to_text_view(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    set_cannot_convert(o, "PyString");
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) return false;
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

bool to_text(PyObject* o, std::string& out) {
  std::string_view text;
  if (!to_text_view(o, text)) return false;
  out.assign(text);
  return true;
}

// A list of T: the sequence check, then the elements in iteration order.
// Exact lists and tuples are read item by item without an iterator; for a
// list the length is read again before every item, as its iterator does, and
// each item is held while it converts (its conversion may run caller code).
template <class T, class Convert>
bool to_list(PyObject* o, std::vector<T>& out, Convert convert) {
  if (PyList_CheckExact(o)) {
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(o, i));
      if (!convert(item.get(), out.emplace_back())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(o)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!convert(PyTuple_GET_ITEM(o, i), out.emplace_back())) return false;
    }
    return true;
  }
  if (!PySequence_Check(o)) {
    set_cannot_convert(o, "Sequence");
    return false;
  }
  const Py_ssize_t reported = PySequence_Size(o);
  if (reported < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min(reported, kMaxTrustedReservation)));
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(o));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!convert(item.get(), out.emplace_back())) return false;
  }
  return !PyErr_Occurred();
}

bool to_text_list(PyObject* o, TextList& out) { return to_list(o, out, to_text); }
// A list of numbers. An exact list's leading run of exact floats is read in
// one tight loop: nothing there can run caller code, so no item needs
// holding and the length cannot change. From the first other item on, the
// items are read as to_list reads them.
bool to_number_list(PyObject* o, std::vector<double>& out) {
  if (!PyList_CheckExact(o)) return to_list(o, out, to_number);
  const Py_ssize_t n = PyList_GET_SIZE(o);
  out.resize(static_cast<std::size_t>(n));
  double* const values = out.data();
  Py_ssize_t i = 0;
  for (; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(o, i);
    if (!PyFloat_CheckExact(item)) break;
    values[i] = PyFloat_AS_DOUBLE(item);
  }
  out.resize(static_cast<std::size_t>(i));
  for (; i < PyList_GET_SIZE(o); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(o, i));
    if (!to_number(item.get(), out.emplace_back())) return false;
  }
  return true;
}

bool to_cell(PyObject* o, Cell& out) {
  if (!PyTuple_Check(o)) {
    set_cannot_convert(o, "PyTuple");
    return false;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  if (n != 2) {
    PyErr_Format(PyExc_ValueError, "Expected tuple of length 2, but got tuple of length %zd.", n);
    return false;
  }
  return to_count(PyTuple_GET_ITEM(o, 0), out.row) && to_count(PyTuple_GET_ITEM(o, 1), out.col);
}

// A map: the dict check, then every entry in the dict's own order, key
// first. Key and value are held while they convert, and a dict that the
// caller's code resizes meanwhile ends the conversion, as iterating it in
// Python would. Keys are copied in order into the map's arena without a
// look-up; the look-up table is built once all are in. Equal key texts (a
// str subclass can make a dict hold them) keep the first entry's value.
template <class V, class Convert>
bool to_map(PyObject* o, KeyMap<V>& out, Convert convert_value) {
  if (!PyDict_Check(o)) {
    set_cannot_convert(o, "PyDict");
    return false;
  }
  const Py_ssize_t size = PyDict_GET_SIZE(o);
  out.reserve(static_cast<std::size_t>(size));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(o, &position, &key, &value)) {
    PyRef held_key = PyRef::borrow(key);
    PyRef held_value = PyRef::borrow(value);
    std::string_view text;
    if (!to_text_view(key, text)) return false;
    V converted{};
    if (!convert_value(value, converted)) return false;
    if (PyDict_GET_SIZE(o) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    out.append(text, std::move(converted));
  }
  out.index_appended();
  return true;
}

bool to_text_map(PyObject* o, TextMap& out) { return to_map(o, out, to_text); }
bool to_text_list_map(PyObject* o, TextListMap& out) { return to_map(o, out, to_text_list); }
bool to_index_map(PyObject* o, IndexMap& out) { return to_map(o, out, to_count); }
bool to_cell_map(PyObject* o, CellMap& out) { return to_map(o, out, to_cell); }

// ---------------------------------------------------------------------------
// The parameter table, in positional order (the order new_ takes them).
// ---------------------------------------------------------------------------

struct Parameter {
  const char* name;
  bool (*convert)(PyObject* value, CaviInputs& into);
};

template <auto Field, auto Convert>
bool convert_into(PyObject* value, CaviInputs& into) {
  return Convert(value, into.*Field);
}

#define VELKORA_PARAMETER(field, convert) \
  Parameter { #field, &convert_into<&CaviInputs::field, convert> }

constexpr Parameter kParameters[] = {
    VELKORA_PARAMETER(verbose, to_flag),
    VELKORA_PARAMETER(debug, to_flag),
    VELKORA_PARAMETER(force, to_flag),
    VELKORA_PARAMETER(MAX_ITERATIONS, to_count32),
    VELKORA_PARAMETER(MAE_THRESHOLD, to_number),
    VELKORA_PARAMETER(ncgenes, to_text_list),
    VELKORA_PARAMETER(ncguides, to_text_list),
    VELKORA_PARAMETER(sample_names, to_text_list),
    VELKORA_PARAMETER(MAE, to_number_list),
    VELKORA_PARAMETER(unique_guides, to_text_list),
    VELKORA_PARAMETER(unique_genes, to_text_list),
    VELKORA_PARAMETER(guide_to_gene_map, to_text_map),
    VELKORA_PARAMETER(gene_to_guide_map, to_text_list_map),
    VELKORA_PARAMETER(prio_mu_x, to_number),
    VELKORA_PARAMETER(prio_tau_x, to_number),
    VELKORA_PARAMETER(prio_mu_xx, to_number),
    VELKORA_PARAMETER(prio_tau_xx, to_number),
    VELKORA_PARAMETER(prio_mu_y, to_number),
    VELKORA_PARAMETER(prio_tau_y, to_number),
    VELKORA_PARAMETER(prio_mu_yy, to_number),
    VELKORA_PARAMETER(prio_tau_yy, to_number),
    VELKORA_PARAMETER(prio_mu_r, to_number),
    VELKORA_PARAMETER(prio_tau_r, to_number),
    VELKORA_PARAMETER(prio_mu_rr, to_number),
    VELKORA_PARAMETER(prio_tau_rr, to_number),
    VELKORA_PARAMETER(prio_mu_s, to_number),
    VELKORA_PARAMETER(prio_tau_s, to_number),
    VELKORA_PARAMETER(prio_mu_ss, to_number),
    VELKORA_PARAMETER(prio_tau_ss, to_number),
    VELKORA_PARAMETER(hash_x, to_index_map),
    VELKORA_PARAMETER(all_x, to_number_list),
    VELKORA_PARAMETER(all_xx, to_number_list),
    VELKORA_PARAMETER(all_x_nrow, to_count),
    VELKORA_PARAMETER(hash_y, to_cell_map),
    VELKORA_PARAMETER(all_y, to_number_list),
    VELKORA_PARAMETER(all_yy, to_number_list),
    VELKORA_PARAMETER(all_y_nrow, to_count),
    VELKORA_PARAMETER(all_y_ncol, to_count),
    VELKORA_PARAMETER(hash_r, to_index_map),
    VELKORA_PARAMETER(all_r, to_number_list),
    VELKORA_PARAMETER(all_rr, to_number_list),
    VELKORA_PARAMETER(all_r_nrow, to_count),
    VELKORA_PARAMETER(hash_s, to_cell_map),
    VELKORA_PARAMETER(all_s, to_number_list),
    VELKORA_PARAMETER(all_ss, to_number_list),
    VELKORA_PARAMETER(all_s_nrow, to_count),
    VELKORA_PARAMETER(all_s_ncol, to_count),
    VELKORA_PARAMETER(hash_td, to_cell_map),
    VELKORA_PARAMETER(all_tau, to_number_list),
    VELKORA_PARAMETER(all_tau_nrow, to_count),
    VELKORA_PARAMETER(all_tau_ncol, to_count),
    VELKORA_PARAMETER(all_alpha, to_number_list),
    VELKORA_PARAMETER(all_beta, to_number_list),
    VELKORA_PARAMETER(all_D, to_number_list),
};

#undef VELKORA_PARAMETER

constexpr Py_ssize_t kParameterCount = static_cast<Py_ssize_t>(std::size(kParameters));
static_assert(kParameterCount == 54);

// The parameters stand in the inputs' own order, one per input.
constexpr bool parameters_follow_inputs() {
  if (std::size(kParameters) != std::size(kCaviInputNames)) return false;
  for (std::size_t i = 0; i < std::size(kParameters); ++i) {
    if (std::string_view(kParameters[i].name) != kCaviInputNames[i]) return false;
  }
  return true;
}
static_assert(parameters_follow_inputs());

// ---------------------------------------------------------------------------
// Matching.
// ---------------------------------------------------------------------------

// The parameter whose name is exactly the keyword's UTF-8 text, or -1. A
// keyword that is no str or cannot be encoded matches nothing.
Py_ssize_t parameter_named(PyObject* keyword) {
  if (!PyUnicode_Check(keyword)) return -1;
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(keyword, &n);
  if (text == nullptr) {
    PyErr_Clear();
    return -1;
  }
  const auto length = static_cast<std::size_t>(n);
  for (Py_ssize_t i = 0; i < kParameterCount; ++i) {
    const char* name = kParameters[i].name;
    if (std::strlen(name) == length && std::memcmp(name, text, length) == 0)
      return i;
  }
  return -1;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ',';
      out += ' ';
      if (i + 1 == names.size()) out += "and ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Fills `slots` (borrowed references) from the positional and keyword
// arguments. False with the TypeError of the first mismatch.
bool match_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject* (&slots)[kParameterCount]) {
  if (nargs > kParameterCount) {
    PyErr_Format(PyExc_TypeError,
                 "start_inference() takes %zd positional arguments but %zd were given",
                 kParameterCount, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t i = parameter_named(keyword);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "start_inference() got an unexpected keyword argument '%S'",
                   keyword);
      return false;
    }
    if (slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "start_inference() got multiple values for argument '%s'",
                   kParameters[i].name);
      return false;
    }
    slots[i] = args[nargs + k];
  }
  if (nargs < kParameterCount) {
    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < kParameterCount; ++i) {
      if (slots[i] == nullptr) missing.push_back(kParameters[i].name);
    }
    if (!missing.empty()) {
      const std::string list = quoted_name_list(missing);
      if (missing.size() == 1) {
        PyErr_Format(PyExc_TypeError,
                     "start_inference() missing 1 required positional argument: %s", list.c_str());
      } else {
        PyErr_Format(PyExc_TypeError,
                     "start_inference() missing %zu required positional arguments: %s",
                     missing.size(), list.c_str());
      }
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The result.
// ---------------------------------------------------------------------------

// The interpreter could not make a result object. Exhausted memory stays the
// pending MemoryError; any other error is printed and becomes a fault.
PyObject* result_api_failure() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
  PyErr_PrintEx(0);
  raise_fault("Python API call failed");
}

// Builds the Python list of twelve lists of floats; each native list is
// released as soon as it has been turned into Python floats.
PyObject* to_python_result(NativeResult result) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(result.size())));
  if (!list) return result_api_failure();
  for (std::size_t i = 0; i < result.size(); ++i) {
    std::vector<double> values = std::move(result[i]);
    PyRef inner = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!inner) return result_api_failure();
    for (std::size_t j = 0; j < values.size(); ++j) {
      PyObject* f = PyFloat_FromDouble(values[j]);
      if (f == nullptr) return result_api_failure();
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(j), f);
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  return list.release();
}

}  // namespace

void wrap_argument_error(const char* name) noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
  PyRef text = PyRef::steal(PyObject_Str(v.get()));
  if (!text) {
    PyErr_Clear();
    text = PyRef::steal(PyUnicode_FromString(""));
    if (!text) return;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
}

PyObject* call_start_inference(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               Output& out) {
  PyObject* slots[kParameterCount] = {};
  if (!match_arguments(args, nargs, kwnames, slots)) return nullptr;

  CaviInputs inputs;
  for (Py_ssize_t i = 0; i < kParameterCount; ++i) {
    if (!kParameters[i].convert(slots[i], inputs)) {
      wrap_argument_error(kParameters[i].name);
      return nullptr;
    }
  }

  NativeResult result = start_inference(std::move(inputs), out);
  return to_python_result(std::move(result));
}

}  // namespace velkora::py
