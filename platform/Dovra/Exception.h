// Dovra exceptions: the one family in which the platform and the table code
// report failures.
//
// Every kind derives directly from Dovra::Exception and adds nothing but its
// class-name text. Callers turn a caught exception into a reason text with
// msg(), which renders the most derived kind's name() followed by the message
// in double quotes inside parentheses, with no blank anywhere:
//
//     Dovra::CorruptionDetectedException("ab")
//
// The platform's assertion exception (Dovra::AssertException, see Assert.h)
// deliberately stands outside this family, so that code catching
// Dovra::Exception never swallows a violated invariant.
#pragma once

#include <exception>
#include <string>

namespace Dovra {

class Exception : public std::exception {
 public:
  // `flag` is kept for the raiser; every raise of the table code passes true
  // except the version-mismatch kind, which passes false.
  Exception(std::string message, bool flag) : message_(std::move(message)), flag_(flag) {}
  ~Exception() override;

  // The message text, so that unhandled exceptions and test failures show it.
  char const* what() const noexcept override { return message_.c_str(); }
  virtual char const* name() const { return "Dovra::Exception"; }

  // name() + "(\"" + message + "\")", name() resolved virtually.
  std::string msg() const;

  std::string const& message() const { return message_; }
  bool flag() const { return flag_; }

 private:
  std::string message_;
  bool flag_;
};

#define DOVRA_EXCEPTION_KIND(Kind, Text)                                          \
  class Kind : public ::Dovra::Exception {                                        \
   public:                                                                        \
    using ::Dovra::Exception::Exception;                                          \
    ~Kind() override;                                                             \
    char const* name() const override { return Text; }                            \
  }

DOVRA_EXCEPTION_KIND(CorruptionDetectedException, "Dovra::CorruptionDetectedException");
DOVRA_EXCEPTION_KIND(MemoryResourceException, "Dovra::MemoryResourceException");
DOVRA_EXCEPTION_KIND(InvalidInitializeException, "Dovra::InvalidInitializeException");
DOVRA_EXCEPTION_KIND(NoPermissionException, "Dovra::NoPermissionException");
DOVRA_EXCEPTION_KIND(UnimplementedException, "Dovra::UnimplementedException");

}  // namespace Dovra
