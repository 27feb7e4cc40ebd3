// Small pieces of the object runtime compiled into the model: bit reversal,
// the unsigned text form, the per-thread chain of expected exceptions and
// entity paths.
#pragma once

#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "Dovra/Util.h"
#include "Qel/String.h"

namespace Qel {

// The word with its 32 bits in reverse order (bit 0 becomes bit 31). Hash
// maps take their bucket from the top bits of the reversed key hash.
inline uint32_t bitReverse(uint32_t word) { return Dovra::Util::reverse(word); }

// Decimal text of an unsigned 32-bit value (through the 64-bit form).
String valueToStrep(unsigned int value);

// Announces, for the time it lives, that the current thread expects
// exceptions of the given kind ids (the attribute log consults the chain).
// Entries chain per thread, newest first; each holds its own id and the ids
// of the entry that was newest when it was made. Entries must end in the
// reverse order of their making: unlink() asserts "*newestPtr == this"; the
// destructor unlinks an entry that is still linked.
class Expect {
 public:
  explicit Expect(uint32_t exceptionId);
  Expect(Expect const&) = delete;
  Expect& operator=(Expect const&) = delete;
  ~Expect();

  void unlink();
  bool expects(uint32_t exceptionId) const;

  static Expect const* newest();
  // Whether the newest entry of this thread expects the id.
  static bool isExpected(uint32_t exceptionId);

 private:
  Expect* previous_;
  bool linked_ = true;
  boost::container::small_vector<uint32_t, 4> ids_;
};

// The path of an entity, held as counted text.
class EntityUriPath {
 public:
  EntityUriPath() = default;
  explicit EntityUriPath(String path) : path_(std::move(path)) {}
  String const& path() const { return path_; }
  bool operator==(EntityUriPath const&) const = default;

 private:
  String path_;
};

}  // namespace Qel
