#include "Cli.h"

#include <cstdio>
#include <exception>
#include <string>

#include "Dovra/Exception.h"

namespace Tools {

int runProgram(char const* name, char const* usage, int argc, char** argv, std::function<int()> const& body) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("%s", usage);
    return 0;
  }
  try {
    return body();
  } catch (UsageError const& e) {
    std::fprintf(stderr, "%s: %s\n%s", name, e.what(), usage);
    return 2;
  } catch (Dovra::Exception const& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.msg().c_str());
    return 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace Tools
