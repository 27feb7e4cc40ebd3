// Prints this process's two clock readings, "now utcNow", for the tests of
// QEL_FIXED_CLOCK (which is read once per process).
#include <cstdio>

#include "Qel/Time.h"

int main() {
  double const monotonic = Qel::now();
  double const wall = Qel::utcNow();
  std::printf("%.17g %.17g\n", monotonic, wall);
  return 0;
}
