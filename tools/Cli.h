// What the command lines of igmp-publish and igmp-show share: the error for
// arguments that cannot be used, and the one place that turns what a run
// raised into a message on standard error and an exit code.
#pragma once

#include <functional>
#include <stdexcept>

namespace Tools {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `body` with the arguments: "--help" or "-h" alone prints `usage` to
// standard output (0); a UsageError prints "<name>: <what>" and the usage
// to standard error (2); any other exception "<name>: <what>" (1);
// otherwise body's result.
int runProgram(char const* name, char const* usage, int argc, char** argv, std::function<int()> const& body);

}  // namespace Tools
