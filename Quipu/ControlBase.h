// Quipu::ControlBase: the control interface of a table front end, the same
// for every key and value type, so that clients (an onReadyFn, a collection
// control) can open, inspect and take down a table without knowing its
// types. Quipu::QuipuMap (Quipu/QuipuMap.h) implements it; the operations
// are specified there.
//
// Mem::AnchorValidator is its base: the three version-anchor operations of
// a table that hands out remembered reads (Quipu/VersionAnchor.h).
#pragma once

#include <cstdint>
#include <string>

#include "Quipu/MapDescriptor.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/VersionAnchor.h"
#include "Quipu/WriterCounters.h"
#include "SharedMem/FenixFile.h"

namespace Mem {

class AnchorValidator {
 public:
  virtual ~AnchorValidator() = default;
  // Raises Mem::VersionMismatchException when the value last read is stale.
  virtual void validateVersionAnchor() const = 0;
  // The remembered read of the last value.
  virtual CacheVersionAnchor getCacheVersionAnchor() const = 0;
  // True when `anchor` equals getCacheVersionAnchor(), word by word.
  virtual bool compareVersionAnchor(CacheVersionAnchor const& anchor) const = 0;
};

}  // namespace Mem

namespace Quipu {

class ControlBase : public Mem::AnchorValidator {
 public:
  ~ControlBase() override = default;

  virtual ReaderCounters readerCounters() const = 0;
  virtual Writer::Counters writerCounters() const = 0;
  virtual void init(MapDescriptor const& md) = 0;
  virtual void init(QuipuType type, bool localMem, unsigned size) = 0;
  virtual bool initialized() const = 0;
  virtual void cleanupAndDetach() = 0;
  virtual void cleanup() = 0;
  virtual std::string rootPath() const = 0;
  virtual std::string quipuName() const = 0;
  virtual bool validate() = 0;
  virtual bool validateFiles() = 0;
  virtual uint32_t mountStatus() const = 0;
  virtual QuipuType mode() const = 0;
  virtual uint64_t sequence() const = 0;
  virtual SharedMem::FenixId fenixId() const = 0;
  virtual std::string owner() const = 0;
  virtual void controlDetach() = 0;
  virtual uint32_t maxSize() const = 0;
  virtual uint32_t capacity() const = 0;
  virtual void notifying(bool on) const = 0;
  virtual void yieldTimeIs(double const& seconds) const = 0;
  virtual void sampleIs(unsigned count) const = 0;
  virtual void tryAttach() const = 0;
  virtual bool clientQuiesced(std::string const& readerName) const = 0;
  virtual bool quiesced() const = 0;
  virtual void advertiseCollectionReady() = 0;
  virtual std::string classType() const = 0;
};

}  // namespace Quipu
