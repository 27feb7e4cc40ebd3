// QEL_FIXED_CLOCK: the values it accepts, and a process that it pins (a
// probe program, since the variable is read once per process).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Qel/Time.h"

namespace {

TEST(FixedClock, AcceptsTwoFiniteNumbersOnly) {
  struct Case {
    char const* text;
    std::optional<Qel::FixedClock> fixed;
  };
  std::vector<Case> const cases = {
      {"1000,1700000000.5", Qel::FixedClock{1000.0, 1700000000.5}},
      {"0,0", Qel::FixedClock{0.0, 0.0}},
      {"-5.25,1e9", Qel::FixedClock{-5.25, 1e9}},
      {"", std::nullopt},
      {"1000", std::nullopt},
      {"1000,", std::nullopt},
      {",1000", std::nullopt},
      {"1000,2000,3000", std::nullopt},
      {"1000,abc", std::nullopt},
      {"10x,20", std::nullopt},
      {"inf,1", std::nullopt},
      {"1,nan", std::nullopt},
  };
  for (Case const& c : cases) {
    std::optional<Qel::FixedClock> const got = Qel::parseFixedClock(c.text);
    ASSERT_EQ(got.has_value(), c.fixed.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->now, c.fixed->now) << c.text;
      EXPECT_EQ(got->utcNow, c.fixed->utcNow) << c.text;
    }
  }
}

// The probe's output with QEL_FIXED_CLOCK set to `value` (unset for null).
std::string probe(char const* value) {
  std::string command = value ? std::string("QEL_FIXED_CLOCK='") + value + "' " : std::string("env -u QEL_FIXED_CLOCK ");
  command += std::string(QEL_CLOCK_PROBE) + " 2>/dev/null";
  FILE* const p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  ::pclose(p);
  return out;
}

TEST(FixedClock, PinsBothClocksOfAProcess) {
  EXPECT_EQ(probe("1000,1700000000.5"), "1000 1700000000.5\n");
  // A value that is no pair of numbers leaves the system clocks serving.
  double monotonic = 0, wall = 0;
  ASSERT_EQ(std::sscanf(probe("soon").c_str(), "%lf %lf", &monotonic, &wall), 2);
  EXPECT_GT(wall, 1.5e9);
  ASSERT_EQ(std::sscanf(probe(nullptr).c_str(), "%lf %lf", &monotonic, &wall), 2);
  EXPECT_GT(wall, 1.5e9);
}

double fixedMonotonic() { return 7.0; }
double fixedWallClock() { return 8.0; }

TEST(FixedClock, TestClocksTakePrecedence) {
  Qel::clockIs(&fixedMonotonic, &fixedWallClock);
  EXPECT_EQ(Qel::now(), 7.0);
  EXPECT_EQ(Qel::utcNow(), 8.0);
  Qel::clockIs(nullptr, nullptr);
}

}  // namespace
