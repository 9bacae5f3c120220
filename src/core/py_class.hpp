// Classes built at import, as a class statement would build them: plain
// classes, data classes and enumerations. Part of the layer that modules
// reach through py.hpp.
#pragma once

#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "py_module.hpp"

namespace oxlo::py {

struct FunctionDef;

// `class Name(bases, **keywords): <namespace>`, through `types.prepare_class`
// and the metaclass, as the statement does. A module defines each class in a
// `define_<Class>(module)` of its own:
//
//   constexpr FunctionDef kSessionMethods[] = {{{"__init__", {{"self"}, {"config"}}}, session_init, kInitDoc}};
//   int define_MaskingSession(PyObject* m) {
//     return ClassBuilder(m, "MaskingSession").doc(kSessionDoc).methods(kSessionMethods).define();
//   }
class ClassBuilder {
 public:
  ClassBuilder(PyObject* module, const char* name);
  ClassBuilder& base(PyObject* b);
  ClassBuilder& base(const Ref& b) { return base(b.get()); }
  ClassBuilder& keyword(const char* name, PyObject* value);
  ClassBuilder& doc(const char* text);
  ClassBuilder& attr(const char* name, PyObject* value);
  ClassBuilder& attr(const char* name, const Ref& value);
  ClassBuilder& attr(const char* name, const char* text);
  // `def name(self, ...)` in the class body: a function of the module's one
  // function type, named "<Class>.<name>".
  ClassBuilder& method(const FunctionDef& def);
  ClassBuilder& methods(std::span<const FunctionDef> defs);
  // A method as a C type defines one (a method descriptor): it applies only
  // to instances of the class and its subclasses, and inspect shows `self`
  // positional-only. Set once the class exists, in its place in the body.
  ClassBuilder& method_descriptor(const FunctionDef& def);
  // Returns the class, or null with an exception set (also when any earlier
  // step failed).
  Ref build();
  // Build and bind under its name in the module.
  int define();

 private:
  PyObject* module_;
  const char* name_;
  Ref bases_;
  Ref kwds_;
  Ref ns_;
  std::vector<const FunctionDef*> descriptors_;
  bool failed_ = false;
};

// `@dataclass(**options) class Name: field: annotation [= default] ...`
// through the standard library's own machinery; each annotation is evaluated
// in the module's namespace when the class is defined, as a class body
// evaluates it. The one way the library makes a record.
class DataclassBuilder {
 public:
  DataclassBuilder(PyObject* module, const char* name);
  // `annotation` is an expression evaluated in the module's namespace.
  DataclassBuilder& field(const char* name, const char* annotation, PyObject* dflt = nullptr);
  // A field whose default was just made: a null default fails the build.
  DataclassBuilder& field(const char* name, const char* annotation, const Ref& dflt);
  DataclassBuilder& doc(const char* text);
  DataclassBuilder& attr(const char* name, const Ref& value);
  DataclassBuilder& method(const FunctionDef& def);
  DataclassBuilder& option(const char* name, bool value);  // frozen=, kw_only=, eq=, ...
  Ref build();
  int define();

 private:
  PyObject* module_;
  const char* name_;
  Ref fields_;
  Ref ns_;
  Ref options_;
  bool failed_ = false;
};

// `class Name(Enum)` with members in order; `base` defaults to enum.Enum.
Ref make_enum(PyObject* module, const char* name, std::initializer_list<std::pair<const char*, PyObject*>> members,
              const char* doc, PyObject* base = nullptr);

}  // namespace oxlo::py
