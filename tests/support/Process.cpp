/*
 * Runs test functions in forked processes and passes text lines between them over pipes. A
 * positive pid_ means a child not yet reaped; reaping or moving sets it to -1, so one object at a
 * time answers for a process. Bytes read from a pipe gather in buffer_, and lines are cut from
 * there, so a read may end anywhere in a line. A Pipe must exist before the fork, after which each
 * process closes the end it does not use.
 */
#include "support/Process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

namespace TestSupport {

Child::~Child() {
  // The kill comes first, so the blocking waitpid ends soon.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// The source gives up the pid, or its destructor would kill the child just moved.
Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child Child::start(std::function<int()> body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_t const pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int rc = 125;
    try {
      rc = body();
    } catch (std::exception const& e) {
      std::fprintf(stderr, "child %d threw: %s\n", int(::getpid()), e.what());
    } catch (...) {
      std::fprintf(stderr, "child %d threw an unknown exception\n", int(::getpid()));
    }
    // _exit runs no exit handlers or static destructors of the parent's image and flushes nothing,
    // hence the flush by hand.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  Child child;
  child.pid_ = pid;
  return child;
}

std::optional<int> Child::wait(double timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    int status = 0;
    // waitpid has no timeout, so it is polled every 2 ms.
    pid_t const r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Forgotten once reaped, as the system may give the number to another process.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return 255;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return 255;
    }
    // Tested after waitpid, so even a zero timeout looks once. The pid is kept, and the caller may
    // wait again.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::kill(int signal) {
  // Without the guard, a pid of -1 would signal every process this one may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

Pipe::Pipe() {
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

Pipe::~Pipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Pipe::useForReading() {
  // While this copy of the write end stayed open, the reader would never see end of input.
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

void Pipe::useForWriting() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  fds_[0] = -1;
}

void Pipe::writeLine(std::string const& line) {
  std::string const data = line + "\n";
  size_t done = 0;
  // A write may take only part of the data.
  while (done < data.size()) {
    ssize_t const n = ::write(fds_[1], data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("pipe write failed");
    done += size_t(n);
  }
}

std::optional<std::string> Pipe::takeLine() {
  auto const nl = buffer_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, nl);
  // Later bytes stay: "ready\ngo" gives "ready" and keeps "go".
  buffer_.erase(0, nl + 1);
  return line;
}

bool Pipe::fill(int milliseconds) {
  for (;;) {
    pollfd p{fds_[0], POLLIN, 0};
    int const r = ::poll(&p, 1, milliseconds);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[256];
    ssize_t const n = ::read(fds_[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A closed writer also makes poll return; the read then gives 0, end of input.
    if (n <= 0) return false;
    buffer_.append(buf, size_t(n));
    return true;
  }
}

std::optional<std::string> Pipe::readLine(double timeout) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    if (auto line = takeLine()) return line;
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // One fill may bring only part of a line, so the loop goes on with the time left; under a
    // millisecond counts as none.
    if (left.count() <= 0 || !fill(int(left.count()))) return std::nullopt;
  }
}

std::optional<std::string> Pipe::tryReadLine() {
  for (;;) {
    if (auto line = takeLine()) return line;
    if (!fill(0)) return std::nullopt;
  }
}

std::string Pipe::nextLine(std::function<void()> const& idle) {
  for (;;) {
    if (auto line = tryReadLine()) return *line;
    idle();
  }
}

std::optional<std::string> lineFromChild(std::function<std::string()> const& line) {
  Pipe pipe;
  Child child = Child::start([&] {
    pipe.useForWriting();
    pipe.writeLine(line());
    return 0;
  });
  pipe.useForReading();
  std::optional<std::string> const got = pipe.readLine();
  // A line that did arrive is still dropped when the child fails or does not end in time.
  if (child.wait() != 0) return std::nullopt;
  return got;
}

}  // namespace TestSupport
