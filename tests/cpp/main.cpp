// Runs every registered case and ends with the plain "N passed, N failed" line.
#include "check.hpp"

int main() {
  int passed = 0, failed = 0;
  for (const check::Case& c : check::registry()) {
    int before = check::failures();
    c.body();
    if (check::failures() == before) {
      ++passed;
    } else {
      ++failed;
      std::fprintf(stderr, "FAILED: %s\n", c.name);
    }
  }
  std::printf("cpp: %d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
