// Descriptors, hints, counters, allocators, the exception kinds, the flag
// array and the file handle in its process-memory form.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "Dovra/Debug.h"
#include "Quipu/Allocator.h"
#include "Quipu/Exceptions.h"
#include "Quipu/IterHint.h"
#include "Quipu/MapDescriptor.h"
#include "Quipu/PlimLocal.h"
#include "Quipu/SharedMemWrapper.h"
#include "Quipu/WriterCounters.h"
#include "support/TempDir.h"

namespace {

using Quipu::MapDescriptor;
using Quipu::QuipuType;

// Renders a value through its stream operator, so the expectations compare exactly what would
// appear in a log.
template <typename T>
std::string text(T const& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(MapDescriptor, TextForms) {
  EXPECT_EQ(text(MapDescriptor()),
            "md{ mode:writer localMem:1 maxSize:0 fixedCapacity:0 shrinkSlots:1 pruneConquer:1 asynchronous:0 "
            "onReadyFn:0 notifyFlush:1 useHeap:0 heapCheckEnabled:0 }");
  MapDescriptor md;
  // A mode outside the named ones prints as nothing after "mode:" and must not disturb the fields
  // behind it. The callback prints as 0 or 1, for unset or set.
  md.mode = static_cast<QuipuType>(4);
  md.localMem = false;
  md.maxSize = 1000;
  md.onReadyFn = [](Quipu::ControlBase*, bool) {};
  EXPECT_EQ(text(md),
            "md{ mode: localMem:0 maxSize:1000 fixedCapacity:0 shrinkSlots:1 pruneConquer:1 asynchronous:0 "
            "onReadyFn:1 notifyFlush:1 useHeap:0 heapCheckEnabled:0 }");
  EXPECT_EQ(text(QuipuType::shadow) + text(QuipuType::reader) + text(QuipuType::keyshadow), "shadowreaderkeyshadow");
}

// Base descriptor for the shared-memory rows below. Its maxSize of 100 differs from the 5 that
// some rows set, so those rows really compare unequal sizes.
MapDescriptor shared(QuipuType mode) {
  MapDescriptor md;
  md.mode = mode;
  md.localMem = false;
  md.maxSize = 100;
  return md;
}

// Which fields count depends on the kind of table: process-local descriptors ignore mode and sizes
// but compare useHeap, while shared ones compare the mode and ignore useHeap. For shared tables
// maxSize matters between writers, not between readers.
TEST(MapDescriptor, Equality) {
  // Turns a change into a function that takes a descriptor by value and returns the altered copy,
  // so each row differs from its base in one field and the base stays untouched for other rows.
  auto set = [](auto change) {
    return [change](MapDescriptor md) {
      change(md);
      return md;
    };
  };
  MapDescriptor local;  // localMem
  MapDescriptor localReader = local;
  localReader.mode = QuipuType::reader;
  localReader.maxSize = 7;
  localReader.shrinkSlots = false;
  struct Case {
    char const* what;
    MapDescriptor a, b;
    bool equal;
  } cases[] = {
      {"local: mode and sizes do not count", local, localReader, true},
      {"local: useHeap counts", local, set([](MapDescriptor& m) { m.useHeap = true; })(local), false},
      {"local against shared", local, shared(QuipuType::writer), false},
      {"shared against local", shared(QuipuType::writer), local, false},
      {"readers: maxSize does not count", shared(QuipuType::reader),
       set([](MapDescriptor& m) { m.maxSize = 5; })(shared(QuipuType::reader)), true},
      {"writers: maxSize counts", shared(QuipuType::writer),
       set([](MapDescriptor& m) { m.maxSize = 5; })(shared(QuipuType::writer)), false},
      {"writers: heap check counts", shared(QuipuType::writer),
       set([](MapDescriptor& m) { m.heapCheckEnabled = true; })(shared(QuipuType::writer)), false},
      {"shared: useHeap does not count", shared(QuipuType::writer),
       set([](MapDescriptor& m) { m.useHeap = true; })(shared(QuipuType::writer)), true},
      {"shared: mode counts", shared(QuipuType::reader), shared(QuipuType::shadow), false},
      {"shared: notifyFlush counts", shared(QuipuType::shadow),
       set([](MapDescriptor& m) { m.notifyFlush = false; })(shared(QuipuType::shadow)), false},
      {"shared: asynchronous counts", shared(QuipuType::keyshadow),
       set([](MapDescriptor& m) { m.asynchronous = true; })(shared(QuipuType::keyshadow)), false},
      {"onReadyFn on one side only", local,
       set([](MapDescriptor& m) { m.onReadyFn = [](Quipu::ControlBase*, bool) {}; })(local), false},
      {"onReadyFn on both sides", set([](MapDescriptor& m) { m.onReadyFn = [](Quipu::ControlBase*, bool) {}; })(local),
       set([](MapDescriptor& m) { m.onReadyFn = [](Quipu::ControlBase*, bool) {}; })(local), true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    // Inequality is checked on its own as well, so the two operators can't drift apart.
    EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
  }
}

TEST(IterHintAndCounters, StartValuesAndTextForm) {
  Quipu::IterHint hint;
  // A new hint starts at version 0 with slot and bucket at the largest 32-bit value, so neither
  // can be mistaken for index 0.
  EXPECT_EQ(hint, (Quipu::IterHint{0, 0xFFFFFFFFu, 0xFFFFFFFFu}));
  EXPECT_EQ(text(Quipu::IterHint{5, 2, 1}), "IterHint{ version 5, slot 2, bucket 1 }");

  Quipu::Writer::Counters counters;
  counters.allocs = 3;
  counters.slowIterations = 9;
  counters.connectedReaders = 2;
  // Assigning a new object must clear whatever was counted; the three fields set above are
  // non-zero so that a field left behind would show in the comparison.
  counters = Quipu::Writer::Counters();  // the writer's re-attach
  Quipu::Writer::Counters zero;
  EXPECT_EQ(counters, zero);
  unsigned char bytes[sizeof(zero)];
  std::memcpy(bytes, &zero, sizeof(zero));
  for (unsigned char b : bytes) ASSERT_EQ(b, 0) << "every field, padding aside";
}

// The scratch element is working space of one allocator. Neither copying nor assigning carries it
// over: "used" doesn't reach the copy, and the target's own "old" is dropped too, while the
// default element is taken from the source.
TEST(Allocator, CopyKeepsTheDefaultAndStartsAFreshScratch) {
  Quipu::Allocator<std::string> keys(std::string("default"));
  keys.scratch() = "used";
  Quipu::Allocator<std::string> copy(keys);
  EXPECT_EQ(copy.defaultElement(), "default");
  EXPECT_EQ(copy.scratch(), "");
  Quipu::Allocator<std::string> assigned;
  assigned.scratch() = "old";
  assigned = keys;
  EXPECT_EQ(assigned.defaultElement(), "default");
  EXPECT_EQ(assigned.scratch(), "");
}

TEST(Exceptions, NamesAndRendering) {
  Quipu::TableFullException full("SlotWriter::alloc() Quipu table full (occupancy:4 tableSize:4) /t", true);
  // Read through the base class, as a general handler would, so name and text must come from the
  // derived type. The rendered form is the qualified name with the message in quotes and
  // parentheses.
  Dovra::Exception const& base = full;
  EXPECT_STREQ(base.name(), "Quipu::TableFullException");
  EXPECT_EQ(base.msg(), "Quipu::TableFullException(\"SlotWriter::alloc() Quipu table full (occupancy:4 tableSize:4) /t\")");
  // Built without arguments, an exception still renders its quotes around an empty message, and
  // its flag is false.
  Mem::VersionMismatchException mismatch;
  EXPECT_EQ(mismatch.msg(), "Mem::VersionMismatchException(\"\")");
  EXPECT_FALSE(mismatch.flag());
  try {
    throw Quipu::TableFullException("x", true);
  } catch (Dovra::Exception const& e) {
    EXPECT_EQ(e.msg(), "Quipu::TableFullException(\"x\")");
  }
}

TEST(PlimLocal, GrowthAndCapacity) {
  EXPECT_EQ(Plim::Local<bool>::handlerName(), "Plim::Local<bool>");
  // A default array has room for one element but no members. Capacity doubles when a push finds it
  // full: three pushes give 1, 2 and 4. A pop lowers the member count only.
  Plim::Local<bool> empty;
  EXPECT_EQ(empty.capacity(), 1u);
  EXPECT_EQ(empty.members(), 0u);
  empty.push(true);
  EXPECT_EQ(empty.capacity(), 1u);
  EXPECT_TRUE(empty.get(0));
  empty.push(false);
  EXPECT_EQ(empty.capacity(), 2u);
  empty.push(true);
  EXPECT_EQ(empty.capacity(), 4u);
  EXPECT_EQ(empty.members(), 3u);
  empty.pop();
  EXPECT_EQ(empty.members(), 2u);

  Plim::Local<bool> marks(10, true);
  EXPECT_EQ(marks.members(), 10u);
  EXPECT_EQ(marks.capacity(), 10u);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(marks.get(i));
  marks.capacityIs(3);  // keeps the storage
  EXPECT_EQ(marks.members(), 3u);
  EXPECT_EQ(marks.capacity(), 10u);
  // Elements 3 to 9 were true before the array was cut to three members and their storage was
  // kept. Growing again must clear them, or the stale values would reappear as members.
  marks.capacityIs(20);  // new elements read false, not the old values
  EXPECT_EQ(marks.capacity(), 20u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(marks.get(i));
  for (uint32_t i = 3; i < 20; ++i) ASSERT_FALSE(marks.get(i)) << i;

  // Doubling a capacity of zero would stay at zero, so this start needs the minimum of one element
  // for the push to fit.
  Plim::Local<bool> none(0, false);
  EXPECT_EQ(none.capacity(), 0u);
  none.push(true);  // grows from nothing to at least one element
  EXPECT_EQ(none.members(), 1u);
  EXPECT_TRUE(none.get(0));
}

TEST(PlimLocal, FailedGrowthRaisesAndKeepsTheArray) {
  Plim::Local<bool> marks(4, true);
  // Makes the next allocation fail. Growth to 100 must therefore raise before it changes the
  // count, the capacity or the storage, which the checks after the catch confirm by reading the
  // last old element.
  Mem::Local::failAllocations(1);
  try {
    marks.capacityIs(100);
    FAIL() << "no exception";
  } catch (Dovra::MemoryResourceException const& e) {
    EXPECT_EQ(e.message(), "Plim::Local::doResize( n=100 ) unable to resize");
  }
  EXPECT_EQ(marks.members(), 4u);
  EXPECT_EQ(marks.capacity(), 4u);
  EXPECT_TRUE(marks.get(3));
}

TEST(SharedMemWrapper, ProcessMemoryOrSharedFile) {
  TestSupport::TempDir dir("wrapper");
  auto& handler = Dovra::Platform::namedDebugHandler("WrapperTest");
  Mem::RootPath root(handler, dir.path());
  Dovra::Platform::CaptureSink capture;
  // The level is raised just around the construction whose trace is checked, then lowered again so
  // that the later calls don't trace at that level.
  handler.levelMaskIs(0x3f);
  Mem::SharedMemWrapper local(handler, root, "slots", true);
  handler.levelMaskIs(1);
  EXPECT_TRUE(capture.contains("SharedMemWrapper::SharedMemWrapper() prefix:" + dir.path() + " name:slots localMem:1"));
  EXPECT_EQ(local.getFilename(), Mem::Local::ANONYMOUS);
  // Changes the reported name from the anonymous to the heap label; this is done before attach,
  // while no memory is held yet.
  local.useHeapIs(true);
  EXPECT_EQ(local.getFilename(), Mem::Local::HEAP);
  ASSERT_NE(local.attach(1000, Mem::Mode::readWrite, true), nullptr);
  // memSize() speaks for the backing file and is 0 here, whereas size() is the attached length and
  // follows the resize to 5000.
  EXPECT_EQ(local.memSize(), 0u) << "no file for a process-local table";
  EXPECT_NE(local.resize(5000), nullptr);
  EXPECT_EQ(local.size(), 5000u);
  local.detach();
  EXPECT_FALSE(local.attached());

  // Same root and name, but file-backed: the name is now a real path in the temporary directory,
  // and the file length follows the attach at 1000 and the resize to 5000, as does the mapped
  // region.
  Mem::SharedMemWrapper file(handler, root, "slots", false);
  EXPECT_EQ(file.getFilename(), dir.file("slots"));
  ASSERT_NE(file.attach(1000, Mem::Mode::readWrite, true), nullptr);
  EXPECT_EQ(file.memSize(), 1000u);
  ASSERT_NE(file.resize(5000), nullptr);
  EXPECT_EQ(file.memSize(), 5000u);
  EXPECT_EQ(file.region().size, 5000u);
}

}  // namespace
