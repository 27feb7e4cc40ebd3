// What the command lines of igmp-publish and igmp-show share: the error for
// arguments that cannot be used, the one place that turns what a run raised
// into a message on standard error and an exit code, and the forms of the
// names and addresses both programs (and the scenario file) accept.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "Velto/IntfId.h"
#include "Velto/IpGenAddr.h"

namespace Tools {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `body` with the arguments: "--help" or "-h" anywhere among them
// prints `usage` and `details` to standard output (0); a UsageError prints
// "<name>: <what>", the usage and where the details are to standard error
// (2); any other exception "<name>: <what>" (1); otherwise body's result.
int runProgram(char const* name, char const* usage, char const* details, int argc, char** argv,
               std::function<int()> const& body);

// The interface named `name` ("Ethernet1", "Port-Channel5.10"); nullopt for
// the empty name and anything else that names no interface.
std::optional<Velto::IntfId> interfaceNamed(std::string const& name);
// `"<name>" is not an interface name (<the forms accepted>)`.
std::string notAnInterfaceName(std::string const& name);

// The IPv4 multicast group (224.0.0.0/4) written as `text`; nullopt for
// anything else.
std::optional<Velto::IpAddr> groupNamed(std::string const& text);
// The multicast group of either family (224.0.0.0/4, ff00::/8).
std::optional<Velto::IpGenAddr> anyGroupNamed(std::string const& text);
// The range of IPv4 groups, for refusals: "224.0.0.0 to 239.255.255.255".
extern char const* const kGroupRange;

}  // namespace Tools
