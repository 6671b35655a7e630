// Probe module for the compatibility layer: small identity functions and records that exercise
// each conversion, ownership and view rule without the core library.
#include "compat/compat.h"

#include <Eigen/Core>

#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace py = pybind11;
using soravel::pycompat::StrictBool;

namespace probe {

// An unscoped value can still be stored here: with int as the underlying type, a number such as 7
// is representable although no enumerator names it, which bad_color uses.
enum class Color { RED = 0, GREEN = 1, BLUE = 2 };

struct Model {
  int m() const { return 1; }
};

// Holds a share of the Model rather than a copy, so the Model lives at least as long as the
// Holder, even after the caller drops its own reference.
struct Holder {
  explicit Holder(std::shared_ptr<Model> model) : model(std::move(model)) {}
  std::shared_ptr<Model> model;
};

// The virtual functions make the type polymorphic, which lets pybind11 look up the dynamic type
// when it returns a pointer to the base.
struct Item {
  virtual ~Item() = default;
  virtual const char* kind() const { return "item"; }
};
struct DerivedItem : Item {
  const char* kind() const override { return "derived"; }
};

// The static type given out is Item, but add stores a DerivedItem each time. The vector keeps its
// own share, so an item outlives the caller's reference and get returns the very same object.
struct Registry {
  std::shared_ptr<Item> add() {
    items.push_back(std::make_shared<DerivedItem>());
    return items.back();
  }
  // Uses at, so an index equal to items.size() or above throws std::out_of_range; on an empty
  // registry even 0 does.
  std::shared_ptr<Item> get(std::size_t i) const { return items.at(i); }
  std::vector<std::shared_ptr<Item>> items;
};

struct Nested {
  // A default-constructed VectorXd has size 0, so the explicit Zero(2) is what gives the field
  // both its length and its defined values.
  Eigen::VectorXd w = Eigen::VectorXd::Zero(2);
  double k = 0.0;
};

struct Entry {
  Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
};

// Covers one field per storage case: a resizable vector, a fixed 3x3 matrix, a resizable 2x3
// matrix, optionals that start empty, a nested record, a vector of records and a bool. Each field
// has an initialiser or starts empty, so a new Record has no indeterminate values.
struct Record {
  Eigen::VectorXd v = Eigen::VectorXd::Zero(3);
  Eigen::Matrix3d fixed = Eigen::Matrix3d::Zero();
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(2, 3);
  // Same C++ type as opt_typed; the two differ only in their Python setters, one taking the raw
  // object and the other an already converted optional.
  std::optional<Eigen::VectorXd> opt_any;
  std::optional<Eigen::VectorXd> opt_typed;
  Nested nested;
  std::vector<Entry> entries = std::vector<Entry>(2);
  bool on = false;
};

struct Result {
  double value = 4.0;
};
// Adds no members; it exists as a distinct type so that no_ctor is also applied to a bound
// subclass.
struct DerivedResult : Result {};

// No py::class_ is made for this type, so returning it from a bound function leaves pybind11
// without a conversion to Python.
struct Unregistered {};

// Maps k to one exception type, with the number in the message: k = 4 throws
// std::out_of_range("m4"). Case 0 carries no such message, and numbers outside 0 to 12, negatives
// included, end in the default runtime_error.
[[noreturn]] void throw_kind(int k) {
  const std::string m = "m" + std::to_string(k);
  switch (k) {
    case 0: throw std::bad_alloc();
    case 1: throw std::domain_error(m);
    case 2: throw std::invalid_argument(m);
    case 3: throw std::length_error(m);
    case 4: throw std::out_of_range(m);
    case 5: throw std::range_error(m);
    case 6: throw std::overflow_error(m);
    case 7: throw std::runtime_error(m);
    case 8: throw std::logic_error(m);
    case 9: throw py::type_error(m);
    case 10: throw py::cast_error(m);
    case 11: throw 11;  // not a std::exception
    case 12:
      // Sets Python's error indicator and then throws as well, so a pending KeyError and a C++
      // exception reach the translation code together.
      PyErr_SetString(PyExc_KeyError, "pending");
      throw std::runtime_error(m);
    default: throw std::runtime_error(m);
  }
}

}  // namespace probe

SORAVEL_PY_ENUM(probe::Color, "Color")
SORAVEL_GUARD_UNINITIALISED(probe::Model)
SORAVEL_SHARED_FROM_PYTHON(probe::Model)
SORAVEL_GUARD_UNINITIALISED(probe::Holder)
SORAVEL_GUARD_UNINITIALISED(probe::Record)
SORAVEL_GUARD_UNINITIALISED(probe::Result)
SORAVEL_GUARD_UNINITIALISED(probe::DerivedResult)

namespace {

using soravel::pycompat::assign_items;
using soravel::pycompat::assign_optional_from_object;
using soravel::pycompat::assign_viewed;
using soravel::pycompat::field_view;
using soravel::pycompat::item_views;
using soravel::pycompat::optional_copy;
using soravel::pycompat::view_getter;

// Most functions return their argument by value, so a test can compare what went in with what came
// out. The parameter types run from fully dynamic to fully fixed, with a fixed row count in
// between.
void bind_arrays(py::module_& m) {
  m.def("vec", [](const Eigen::VectorXd& v) { return v; }, py::arg("v"));
  m.def("vec3", [](const Eigen::Vector3d& v) { return v; }, py::arg("point"), "Identity on a 3-vector.");
  m.def("mat", [](const Eigen::MatrixXd& a) { return a; }, py::arg("a"));
  m.def("mat3", [](const Eigen::Matrix3d& a) { return a; }, py::arg("a"));
  m.def("rows3", [](const Eigen::Matrix<double, 3, Eigen::Dynamic>& a) { return a; }, py::arg("a"));
  // Returns the column count instead of the matrix: a 6x4 input gives 4.
  m.def("rows6", [](const Eigen::Matrix<double, 6, Eigen::Dynamic>& a) { return a.cols(); }, py::arg("a"));
  m.def("mat4", [](const Eigen::Matrix4d& a) { return a; }, py::arg("a"));
  m.def("vec6", [](const Eigen::Matrix<double, 6, 1>& v) { return v; }, py::arg("v"));
  // Reads one entry, which shows whether rows and columns kept their places: for [[1, 2], [3, 4]],
  // element (0, 1) is 2, while swapped axes would give 3.
  m.def("element", [](const Eigen::MatrixXd& a, Eigen::Index i, Eigen::Index j) { return a(i, j); },
        py::arg("a"), py::arg("i"), py::arg("j"));
  // Fills the vector with 0, 1, ..., n - 1, so n = 4 gives 0, 1, 2, 3. The eval() makes the lambda
  // return an owning VectorXd and not a lazy Eigen expression.
  m.def("ones", [](Eigen::Index n) { return Eigen::VectorXd::LinSpaced(n, 0.0, double(n - 1)).eval(); },
        py::arg("n"));
  m.def("ones_mat", [](Eigen::Index r, Eigen::Index c) { return Eigen::MatrixXd::Constant(r, c, 1.0).eval(); },
        py::arg("rows"), py::arg("cols"));
  m.def("fixed_result", []() { return Eigen::Matrix3d::Identity().eval(); });
  // Static storage keeps this vector alive after bind_arrays returns, which the reference handed
  // out by stored depends on.
  static const Eigen::VectorXd kStored = Eigen::VectorXd::Constant(200, 2.0);
  // The explicit return type is needed: a lambda without it would deduce a plain VectorXd and
  // return a copy, and the reference policy would no longer refer to kStored.
  m.def("stored", []() -> const Eigen::VectorXd& { return kStored; },
        py::return_value_policy::reference);
  // pybind11 tries overloads in registration order. The py::object overload accepts anything, so
  // it must stay second or it would win for arrays too; the result 1 or 2 tells which one ran.
  m.def("f", [](const Eigen::VectorXd&) { return 1; });
  m.def("f", [](const py::object&) { return 2; });
  m.def("vectors", [](const std::vector<Eigen::VectorXd>& vs) { return static_cast<int>(vs.size()); },
        py::arg("vs"));
  m.def("opt_vec", [](const std::optional<Eigen::VectorXd>& v) { return v.has_value(); }, py::arg("v"));
}

void bind_scalars(py::module_& m) {
  m.def("flag", [](StrictBool b) { return static_cast<bool>(b); }, py::arg("b"));
  m.def("flags", [](const std::vector<bool>& b) { return b; }, py::arg("b"));
  // The three integer parameters have different ranges: -1 fits only int, and 4294967296 fits
  // neither int nor a 32-bit unsigned, but does fit a 64-bit size_t.
  m.def("int_arg", [](int i) { return i; }, py::arg("i"));
  m.def("unsigned_arg", [](unsigned int i) { return i; }, py::arg("i"));
  m.def("size_arg", [](std::size_t i) { return i; }, py::arg("i"));
  m.def("float_arg", [](double x) { return x; }, py::arg("x"));
  m.def("str_arg", [](const std::string& s) { return s; }, py::arg("s"));
}

void bind_enums(py::module_& m) {
  // Must run before color_default is defined, because pybind11 converts a default argument to a
  // Python object at definition time and needs the enum known by then.
  soravel::pycompat::register_enum<probe::Color>(
      m, "Color", "Probe colours",
      {{"RED", probe::Color::RED}, {"GREEN", probe::Color::GREEN}, {"BLUE", probe::Color::BLUE}});
  m.def("e", [](probe::Color c) { return c; }, py::arg("c"));
  // The returned string names the overload that was chosen, which shows whether an argument was
  // taken as the enum or as a number.
  m.def("e2", [](probe::Color) { return "enum"; });
  m.def("e2", [](int) { return "int"; });
  // Produces a value outside RED to BLUE, so the conversion to Python meets a number that has no
  // registered member.
  m.def("bad_color", []() { return static_cast<probe::Color>(7); });
  m.def("color_default", [](probe::Color c) { return c; }, py::arg("c") = probe::Color::BLUE);
}

void bind_ownership(py::module_& m) {
  // Model is bound without naming a holder, although Holder's constructor takes a
  // std::shared_ptr<Model>. Item below names shared_ptr as its holder, so the two cases can be
  // compared.
  py::class_<probe::Model>(m, "Model").def(py::init<>()).def("m", &probe::Model::m);
  py::class_<probe::Holder>(m, "Holder")
      .def(py::init<std::shared_ptr<probe::Model>>(), py::arg("model"))
      .def_property_readonly("model", [](const probe::Holder& h) { return h.model; });
  py::class_<probe::Item, std::shared_ptr<probe::Item>>(m, "Item").def("kind", &probe::Item::kind);
  // The base class must be registered first, and the derived class uses the same kind of holder as
  // its base, as pybind11 requires.
  py::class_<probe::DerivedItem, probe::Item, std::shared_ptr<probe::DerivedItem>>(m, "DerivedItem");
  py::class_<probe::Registry>(m, "Registry")
      .def(py::init<>())
      .def("add", &probe::Registry::add)
      .def("get", &probe::Registry::get, py::arg("i"));
}

// Setters of array fields call assign_viewed instead of using a plain assignment. Assigning a
// vector of another size makes Eigen release the old buffer, and a Python view could still be
// pointing at it.
void bind_views(py::module_& m) {
  py::class_<probe::Nested>(m, "Nested")
      .def(py::init<>())
      .def_property(
          "w", view_getter(&probe::Nested::w),
          [](probe::Nested& n, const Eigen::VectorXd& w) { assign_viewed(n.w, w); })
      .def_readwrite("k", &probe::Nested::k);
  py::class_<probe::Entry>(m, "Entry")
      .def(py::init<>())
      .def_property(
          "x", view_getter(&probe::Entry::x),
          [](probe::Entry& e, const Eigen::VectorXd& x) { assign_viewed(e.x, x); });
  py::class_<probe::Record>(m, "Record")
      .def(py::init<>())
      .def_property(
          "v", view_getter(&probe::Record::v),
          [](probe::Record& r, const Eigen::VectorXd& v) { assign_viewed(r.v, v); })
      .def_property_readonly("v_ro",
                             view_getter(&probe::Record::v))
      .def_property(
          "fixed", view_getter(&probe::Record::fixed),
          [](probe::Record& r, const Eigen::Matrix3d& a) { assign_viewed(r.fixed, a); })
      .def_property(
          "m", view_getter(&probe::Record::m),
          [](probe::Record& r, const Eigen::MatrixXd& a) { assign_viewed(r.m, a); })
      .def_property(
          "opt_any", [](const probe::Record& r) { return optional_copy(r.opt_any); },
          [](probe::Record& r, py::handle value) { assign_optional_from_object(r.opt_any, value); })
      .def_property(
          "opt_typed", [](const probe::Record& r) { return optional_copy(r.opt_typed); },
          [](probe::Record& r, const std::optional<Eigen::VectorXd>& value) { r.opt_typed = value; })
      .def_property(
          "nested", [](probe::Record& r) -> probe::Nested& { return r.nested; },
          [](probe::Record& r, const probe::Nested& n) {
            // Copies member by member, since r.nested = n would assign w directly and bypass
            // assign_viewed; k is a plain double and has no such need.
            assign_viewed(r.nested.w, n.w);
            r.nested.k = n.k;
          },
          py::return_value_policy::reference_internal)
      .def_property(
          "entries", [](const py::object& self) {
            // The getter takes the Python object, not a Record reference, because item_views is
            // given the owner along with the entries.
            return item_views(self, soravel::pycompat::checked_self<probe::Record>(self).entries);
          },
          [](probe::Record& r, std::vector<probe::Entry> entries) { assign_items(r.entries, std::move(entries)); })
      .def_property(
          "on", [](const probe::Record& r) { return r.on; }, [](probe::Record& r, StrictBool b) { r.on = b; });
  m.def("view_tokens", &soravel::pycompat::total_view_tokens);
  m.def("retired_storages", &soravel::pycompat::retired_storage_count);
}

void bind_no_ctor(py::module_& m) {
  // Instances reach Python through make_result and make_derived, which build the value in C++ and
  // return it.
  py::class_<probe::Result> result(m, "Result");
  soravel::pycompat::no_ctor(result);
  result.def_readonly("value", &probe::Result::value);
  py::class_<probe::DerivedResult, probe::Result> derived(m, "DerivedResult");
  soravel::pycompat::no_ctor(derived);
  m.def("make_result", []() { return probe::Result{}; });
  m.def("make_derived", []() { return probe::DerivedResult{}; });
}

void bind_errors(py::module_& m) {
  m.def("throw_kind", &probe::throw_kind, py::arg("k"));
  m.def("unregistered", []() { return probe::Unregistered{}; });
}

// Each bind function registers the types its own functions use, so none of them relies on another
// having run first.
void probe_init(py::module_& m) {
  m.attr("__doc__") = "Probe of the binding compatibility layer";
  bind_arrays(m);
  bind_scalars(m);
  bind_enums(m);
  bind_ownership(m);
  bind_views(m);
  bind_no_ctor(m);
  bind_errors(m);
}

}  // namespace

SORAVEL_PY_MODULE(_compat_probe, probe_init)
