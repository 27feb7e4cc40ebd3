/*
 * Wraps a program's body so that what it throws ends as a message and an exit code, and reads the
 * names and addresses typed by a user. The parsers return nullopt and leave the wording of the
 * refusal to their caller.
 */
#include "Cli.h"

#include <cstdio>
#include <exception>
#include <string>

#include "Dovra/Exception.h"

namespace Tools {

char const* const kGroupRange = "224.0.0.0 to 239.255.255.255";

int runProgram(char const* name, char const* usage, char const* details, int argc, char** argv,
               std::function<int()> const& body) {
  // All arguments are searched before the body starts, so help works beside unusable ones and has
  // no side effects.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::printf("%s%s", usage, details);
      return 0;
    }
  }
  // The order of the handlers matters: UsageError is a std::exception too, and behind that handler
  // it would end with 1 and no usage.
  try {
    return body();
  } catch (UsageError const& e) {
    std::fprintf(stderr, "%s: %s\n%s(%s --help says more)\n", name, e.what(), usage, name);
    return 2;
  } catch (Dovra::Exception const& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.msg().c_str());
    return 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

std::optional<Velto::IntfId> interfaceNamed(std::string const& name) {
  // The parser also takes the object runtime's quoted text form; a name on
  // a command line or in a file is the bare name.
  if (name.empty() || name.find('\'') != std::string::npos) return std::nullopt;
  return Velto::IntfId::parse(name);
}

std::string notAnInterfaceName(std::string const& name) {
  std::string types;
  auto const names = Velto::IntfId::typeNames();
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names A, B and C come out as "A, B or C".
    types += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
    types += names[i];
  }
  return "\"" + name + "\" is not an interface name (" + types +
         " and a number, up to two more after '/' and a subinterface after '.', such as Ethernet1, Ethernet3/1/2, "
         "Port-Channel5.10)";
}

std::optional<Velto::IpAddr> groupNamed(std::string const& text) {
  auto const addr = Velto::IpAddr::parse(text);
  if (!addr || !addr->isMulticast()) return std::nullopt;
  return addr;
}

std::optional<Velto::IpGenAddr> anyGroupNamed(std::string const& text) {
  if (text.find('\'') != std::string::npos) return std::nullopt;
  auto const addr = Velto::IpGenAddr::parse(text);
  if (!addr) return std::nullopt;
  // An IPv6 address is multicast when its first byte is 0xff, which is ff00::/8.
  bool const multicast = addr->isV4() ? addr->v4Addr().isMulticast() : addr->v6()[0] == 0xff;
  if (!multicast) return std::nullopt;
  return addr;
}

}  // namespace Tools
