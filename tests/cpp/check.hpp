// Minimal unit-test harness for the pure C++ algorithms.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace check {

struct Case {
  const char* name;
  std::function<void()> body;
};

// A function-local static is created on first use, so Register objects built during static
// initialization in any translation unit can append safely, whatever the order.
inline std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}
// A single counter shared by every CHECK. main compares it before and after each case to decide
// whether that case failed.
inline int& failures() {
  static int n = 0;
  return n;
}

// A namespace-scope static Register appends its case during static initialization, before main
// iterates the registry.
struct Register {
  Register(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

}  // namespace check

// The extra level of expansion makes __LINE__ turn into its number before ## pastes it.
#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
// This declares a function, registers it through a static Register, and then opens its definition,
// so the braces after TEST_CASE("...") become the body. Names are made unique by line, so two
// TEST_CASEs on one line would clash.
#define TEST_CASE(name)                                                         \
  static void CHECK_CAT(test_fn_, __LINE__)();                                  \
  static check::Register CHECK_CAT(test_reg_, __LINE__)(name, &CHECK_CAT(test_fn_, __LINE__)); \
  static void CHECK_CAT(test_fn_, __LINE__)()

// A failed check only prints and counts, so the case keeps running and can report several
// failures. The do/while(0) makes the macro a single statement after an if.
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++check::failures();                                                       \
    }                                                                            \
  } while (0)
