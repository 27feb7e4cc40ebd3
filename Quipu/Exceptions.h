// The exception kinds the table code adds to the Dovra::Exception family.
//
//   Quipu::TableFullException       a slot allocation with an empty free list
//                                   on a slot file that cannot grow
//   Mem::VersionMismatchException   a remembered read that no longer holds
//                                   (Quipu/VersionAnchor.h); raised with an
//                                   empty message and the flag false
//
// msg() renders them like every kind, e.g. Mem::VersionMismatchException("").
#pragma once

#include "Dovra/Exception.h"

namespace Quipu {

class TableFullException : public Dovra::Exception {
 public:
  using Dovra::Exception::Exception;
  ~TableFullException() override = default;
  char const* name() const override { return "Quipu::TableFullException"; }
};

}  // namespace Quipu

namespace Mem {

class VersionMismatchException : public Dovra::Exception {
 public:
  VersionMismatchException() : Dovra::Exception(std::string(), false) {}
  using Dovra::Exception::Exception;
  ~VersionMismatchException() override = default;
  char const* name() const override { return "Mem::VersionMismatchException"; }
};

}  // namespace Mem
