// Line hand-shakes between the demonstration's processes over a pipe: a
// process blocks in readLine until the other has written its line.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace Demo {

inline void sendLine(int fd, std::string const& line) {
  std::string const text = line + "\n";
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::perror("write");
}

// The line without its newline; what came before the end of the pipe when
// the writer went away without finishing one.
inline std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace Demo
