// Quipu::QuipuBase: the common interface of one table implementation: the
// writer and the process-local writer (Quipu/QuipuWriter.h), the plain
// reader, the shadow, and the placeholder (Quipu/QuipuBaseDummy.h). The
// table front end (Quipu/QuipuMap.h) owns one implementation at a time and
// reaches it only through this interface.
//
// lookup, directLookup and write hand back the entry by pointer; the
// pointer is never null (a missing key gives the table's default value).
//
// Fields: `initialized` (false after construction) and the table's
// Quipu::Ops bundle, which holds the default key and the default value.
//
// Defaults of the operations a table kind does not override make it
// read-only:
//  - validate, validateFiles, cleanup, write and remove raise
//    Dovra::NoPermissionException "<operation> to read-only Quipu table"
//    (e.g. "cleanup to read-only Quipu table"); directWrite, directUpdate
//    and directCommit raise it as a write ("write to read-only Quipu
//    table");
//  - writerCounters, readerCounters, clientQuiesced, validateVersionAnchor
//    and getCacheVersionAnchor raise Dovra::UnimplementedException
//    "<operation>() not implemented";
//  - directLookup is lookup; notifying, yieldTimeIs and sampleIs do nothing;
//    sequence and fenixId answer 0, quiesced false.
// Every refusal is raised before anything changes.
//
// Iteration as the front end's iterators run it: start a Quipu::IterHint at
// {0, all ones, all ones}, call first(value, hint), then next(key of the
// value held, value, hint) with the same hint until either returns false. A
// Dovra::CorruptionDetectedException out of either ends the walk as if the
// table had ended (the front end reports it).
//
// remove takes the destination of the removed value by pointer (null: no
// copy); the overload taking a reference passes its address.
#pragma once

#include <cstdint>
#include <string>

#include "Dovra/Exception.h"
#include "Quipu/IterHint.h"
#include "Quipu/MapDescriptor.h"
#include "Quipu/Operations.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/RootPath.h"
#include "Quipu/VersionAnchor.h"
#include "Quipu/WriterCounters.h"

namespace Quipu {

template <typename Key, typename Value, typename OpsT = Ops<Key, Value>>
class QuipuBase {
 public:
  using KeyType = Key;
  using ValueType = Value;
  using OpsType = OpsT;

  explicit QuipuBase(OpsT const& ops) : ops_(ops) {}
  QuipuBase(QuipuBase const&) = delete;
  QuipuBase& operator=(QuipuBase const&) = delete;

  // Virtual operations, in the interface's order.
  virtual ~QuipuBase() = default;
  virtual bool initialize() = 0;
  virtual void detach() = 0;
  virtual bool validate() { throw readOnly("validate"); }
  virtual bool validateFiles() { throw readOnly("validateFiles"); }
  virtual void cleanup() { throw readOnly("cleanup"); }
  virtual Value const* write(Value const& /*value*/, bool /*overwrite*/) { throw readOnly("write"); }
  virtual bool remove(Key const& /*key*/, Value* /*removed*/) { throw readOnly("remove"); }
  virtual Value const* lookup(Key const& key, bool& found, void* buffer) const = 0;
  virtual bool first(Value& value, IterHint& hint) const = 0;
  virtual bool next(Key const& key, Value& value, IterHint& hint) const = 0;
  virtual uint32_t members() const = 0;
  virtual uint32_t minSize() const = 0;
  virtual uint32_t maxSize() const = 0;
  virtual uint32_t capacity() const = 0;
  virtual QuipuType type() const = 0;
  virtual Value* directWrite(Key const& /*key*/) { throw readOnly("write"); }
  virtual Value* directUpdate(Key const& /*key*/) { throw readOnly("write"); }
  virtual void directCommit() { throw readOnly("write"); }
  virtual Value const* directLookup(Key const& key, bool& found, void* buffer) const {
    return lookup(key, found, buffer);
  }
  virtual Writer::Counters writerCounters() const { throw unimplemented("writerCounters"); }
  virtual ReaderCounters readerCounters() const { throw unimplemented("readerCounters"); }
  virtual void notifying(bool) {}
  virtual void yieldTimeIs(double const&) {}
  virtual void sampleIs(uint32_t) {}
  virtual uint64_t sequence() const { return 0; }
  virtual bool clientQuiesced(std::string const& /*readerName*/) const { throw unimplemented("clientQuiesced"); }
  virtual bool quiesced() const { return false; }
  virtual RootPath rootPath() const = 0;
  virtual std::string quipuName() const = 0;
  virtual int mountStatus() const = 0;
  virtual uint32_t fenixId() const { return 0; }
  virtual void validateVersionAnchor() const { throw unimplemented("validateVersionAnchor"); }
  virtual Mem::CacheVersionAnchor getCacheVersionAnchor() const { throw unimplemented("getCacheVersionAnchor"); }

  // remove with a destination for the removed value.
  bool remove(Key const& key, Value& removed) { return remove(key, &removed); }

  bool isInitialized() const { return initialized; }
  OpsT& ops() { return ops_; }
  OpsT const& ops() const { return ops_; }

 protected:
  static Dovra::NoPermissionException readOnly(char const* operation) {
    return Dovra::NoPermissionException(std::string(operation) + " to read-only Quipu table", true);
  }
  static Dovra::UnimplementedException unimplemented(char const* operation) {
    return Dovra::UnimplementedException(std::string(operation) + "() not implemented", true);
  }

  bool initialized = false;
  OpsT ops_;
};

}  // namespace Quipu
