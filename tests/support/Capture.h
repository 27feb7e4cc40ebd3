// An output descriptor whose whole content a test reads back: an anonymous
// in-memory file, so a writer never blocks however much it writes.
//
//     TestSupport::Capture out;
//     render(out.fd(), ...);
//     EXPECT_EQ(out.text(), "...");
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace TestSupport {

class Capture {
 public:
  Capture() : fd_(::memfd_create("capture", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  ~Capture() { ::close(fd_); }
  Capture(Capture const&) = delete;
  Capture& operator=(Capture const&) = delete;

  int fd() const { return fd_; }

  // Everything written so far.
  std::string text() const {
    std::string all;
    char buffer[65536];
    for (off_t at = 0;;) {
      ssize_t const n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      all.append(buffer, size_t(n));
      at += n;
    }
    return all;
  }

 private:
  int fd_;
};

}  // namespace TestSupport
