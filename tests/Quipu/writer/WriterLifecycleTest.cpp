// Table writer lifecycle: first start, keeping a table across a restart,
// re-formatting all four files under a raised instance number when one is
// foreign, damaged or inconsistent, the restart identifier, running out of
// memory while validating, file checks, cleanup, detach and destruction,
// the process-local writer.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "Mem/Atomics.h"
#include "SharedMem/FenixFile.h"
#include "WriterFixture.h"

namespace WriterTest {
namespace {

namespace fs = std::filesystem;
using SharedMem::fenixInstance;
using SharedMem::fenixPid;

// Keeps the low 16 bits of the process id, the width of the pid half of a fenix id, so the result
// can go straight into makeFenixId. A pid of 70000 gives 4464.
uint16_t ownPid() { return static_cast<uint16_t>(::getpid() & 0xFFFF); }

// Collects bare file names in a sorted set, so a comparison doesn't depend on the order in which
// the directory is walked. A missing directory gives an empty set, because directory_iterator
// would throw on it.
std::set<std::string> filesIn(std::string const& directory) {
  std::set<std::string> out;
  if (!fs::exists(directory)) return out;
  for (auto const& e : fs::directory_iterator(directory)) out.insert(e.path().filename().string());
  return out;
}

// Adds numbered records to the base fixture, whose TearDown restores the log mask and the base
// directory after each test.
struct Lifecycle : WriterFixture {
  // Writes ids 0 to n-1 with generation id + 7, so id 3 carries generation 10. Each record differs
  // from its neighbours in both fields, and a slot that came back under the wrong key would show.
  void fill(CheckWriter& w, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) w.write(record(i, i + 7), true);
  }
};

TEST_F(Lifecycle, FirstStartFormatsEveryFileAndPublishesTheFenix) {
  Dovra::Platform::CaptureSink sink;
  handler().levelMaskIs(0x3);
  // The instance counter is static, shared by the CheckWriters of this process and moved on by
  // earlier tests. Setting it to 5 makes the expected id exact: this start takes 5 and leaves 6
  // for the next one.
  CheckWriter::nextInstanceIdIs(5);
  auto w = make();
  EXPECT_EQ(w->mountStatus(), 0);
  EXPECT_EQ(w->fenixId(), 0u);
  ASSERT_TRUE(w->initialize());
  EXPECT_TRUE(w->initialize()) << "a second call returns at once";
  EXPECT_EQ(w->fenixId(), SharedMem::makeFenixId(ownPid(), 5));
  EXPECT_EQ(CheckWriter::nextInstanceId(), 6);
  EXPECT_EQ(SharedMem::FenixFile::read(handler(), w->rootPath().path()), w->fenixId());
  // Four table files, the fenix record, the wake-up socket and the lock: all seven must exist once
  // initialize() has returned.
  for (char const* f : {"slots", "buckets", "conquer.1", "conquer.2", "fenix", "quipu.sock", "quipu.lock"}) {
    EXPECT_TRUE(fs::exists(path(f))) << f;
  }
  EXPECT_FALSE(sink.contains("will be lost"));
  EXPECT_TRUE(sink.contains("QuipuWriter::attach() success " + w->rootPath().path() + " capacity: 32 fenixId: " +
                            std::to_string(w->fenixId())));
  EXPECT_EQ(w->mountStatus(), 1);
  EXPECT_EQ(w->members(), 0u);
  EXPECT_EQ(w->capacity(), Table::initialSlotCount());
  EXPECT_EQ(w->type(), Quipu::QuipuType::writer);
  EXPECT_EQ(w->quipuName(), TABLE);
  EXPECT_TRUE(w->validate());
  EXPECT_TRUE(w->quiesced());
  EXPECT_FALSE(w->clientQuiesced("")) << "an empty reader name is never quiesced";
  if (Mem::pageSize_ == 4096) {
    // A 4096-byte page less the 272-byte header leaves 3824 bytes, room for 43 slots of 88 bytes,
    // and 32 is the largest power of two within 43. The figures hold for that page size alone,
    // hence the condition around them.
    EXPECT_EQ(w->minSize(), 32u) << "68-byte records: 88-byte slots behind a 272-byte header";
    // This writer is never initialized: minSize() is known from the record type and the descriptor
    // alone.
    EXPECT_EQ(GroupWriter(handler(), "g", GroupOps(), shared()).minSize(), 64u);
  }
  // With fixedCapacity the requested 7 is used as it stands, not brought to a power of two as the
  // sizes above are.
  Quipu::MapDescriptor fixed = shared(7);
  fixed.fixedCapacity = true;
  EXPECT_EQ(make(fixed, "fixed")->minSize(), 7u);
  w->detach();
  EXPECT_EQ(w->mountStatus(), 0);
  EXPECT_FALSE(fs::exists(path("quipu.sock")));
  EXPECT_TRUE(fs::exists(path("slots"))) << "detach removes nothing";
}

// The first writer lives in an inner scope, so its destructor has released the table lock before
// the second writer starts on the same files.
TEST_F(Lifecycle, RestartKeepsAValidTableUnderTheSameFenix) {
  uint32_t fenix;
  uint64_t sequence;
  {
    auto w = make();
    w->initialize();
    fill(*w, 100);  // grows the slot file beyond its initial size
    w->remove(IdKey{3}, nullptr);
    EXPECT_GT(w->capacity(), Table::initialSlotCount());
    fenix = w->fenixId();
    // Read after the last write and the remove, so that the restarted queue can be compared with
    // the exact point where this one stopped.
    sequence = w->sequence();
  }
  Dovra::Platform::CaptureSink sink;
  handler().levelMaskIs(0x3);
  auto w = make();
  ASSERT_TRUE(w->initialize());
  EXPECT_EQ(w->fenixId(), fenix);
  EXPECT_FALSE(sink.contains("will be lost"));
  // 100 records written and one removed leaves 99.
  EXPECT_EQ(w->members(), 99u);
  auto kept = contents(*w);
  ASSERT_EQ(kept.size(), 99u);
  for (uint32_t i = 0; i < 100; ++i) {
    // Id 3 was removed before the restart. Looking it up with operator[] would also insert a
    // default record into the map.
    if (i == 3) continue;
    EXPECT_EQ(kept[i], record(i, i + 7));
  }
  EXPECT_EQ(w->sequence(), sequence) << "the queue's sequence carries on";
  // The table contents and the sequence come from the files, but the counters belong to the writer
  // object and don't survive it.
  EXPECT_EQ(w->writerCounters().allocs, 0u) << "counters start at 0";
  w->write(record(500), true);
  EXPECT_EQ(w->sequence(), sequence + 1);
  EXPECT_TRUE(w->validate());
}

// One damaged, foreign or inconsistent table; the restart re-formats all four
// files under the same pid with the instance number raised.
struct Damage {
  char const* what;
  // Runs after the first writer is destroyed and before the next one starts, so no writer has the
  // files mapped while they are changed. It takes the fixture to reach path() and the directory.
  std::function<void(Lifecycle&)> apply;
};

TEST_F(Lifecycle, RestartReformatsEverythingWhenAFileIsForeignDamagedOrInconsistent) {
  // Overwrites four bytes in place, in the machine's own byte order. Opening with in and out
  // together keeps the rest of the file; out alone would truncate it, and each case would then
  // test an empty file instead of one bad word.
  auto patch = [](std::string const& file, size_t offset, uint32_t word) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<char const*>(&word), 4);
  };
  std::vector<Damage> cases = {
      {"damaged bucket magic", [&](Lifecycle& t) { patch(t.path("buckets"), 0, 0x12345678); }},
      {"damaged slot checksum", [&](Lifecycle& t) { patch(t.path("slots"), 160, 0xdeadbeef); }},
      {"damaged queue magic", [&](Lifecycle& t) { patch(t.path("conquer.2"), 0, 0); }},
      {"missing queue file", [&](Lifecycle& t) { fs::remove(t.path("conquer.1")); }},
      // Queue files cut short: the writer's mapping would lengthen them with
      // zeros, which read as a sound header or as entries naming slot 0.
      {"queue file cut inside its header", [&](Lifecycle& t) { fs::resize_file(t.path("conquer.1"), 40); }},
      {"queue file cut between entries",
       [&](Lifecycle& t) { fs::resize_file(t.path("conquer.1"), Quipu::Conquer::bytesFor(10) - 4); }},
      {"queue file cut inside an entry",
       [&](Lifecycle& t) {
         // Slot 0's own notification made a tombstone, so that the last
         // entry, its slot word cut, is the only one naming slot 0.
         patch(t.path("conquer.1"), Quipu::Conquer::ENTRIES_OFFSET + 8, Quipu::Conquer::TOMBSTONE);
         // Ten records left ten entries. Nine whole entries plus 8 bytes keep entries 0 to 8 and
         // cut the tenth just before its slot word, which sits at offset 8 of an entry, the same
         // offset the patch above uses in entry 0.
         fs::resize_file(t.path("conquer.1"), Quipu::Conquer::ENTRIES_OFFSET + 9 * Quipu::Conquer::ENTRY_SIZE + 8);
       }},
      {"slot file of another record type",
       [&](Lifecycle& t) {
         fs::remove_all(t.dir.path() + "/other");
         {
           // The scope ends this writer before its slot file is copied, so the copy is a complete
           // table, sound in itself but made for another record type.
           GroupWriter g(handler(), "other", GroupOps(), shared());
           g.initialize();
         }
         // The target already exists, and copy_file reports an error in that case unless told to
         // overwrite.
         fs::copy_file(t.path("slots", "other"), t.path("slots"), fs::copy_options::overwrite_existing);
       }},
      {"occupiedSlots one too high (validator)",
       [&](Lifecycle& t) {
         // Reads the present count first so that the patch is off by exactly one: 10 becomes 11.
         // The stream is closed before patch opens the same file again.
         std::fstream f(t.path("slots"), std::ios::in | std::ios::binary);
         uint32_t occupied = 0;
         f.seekg(164);
         f.read(reinterpret_cast<char*>(&occupied), 4);
         f.close();
         patch(t.path("slots"), 164, occupied + 1);
       }},
      {"stuck LOOKASIDE bit (validator)",
       [&](Lifecycle& t) { patch(t.path("slots"), Table::headerSize + 8, 4u | Table::OCCUPIED | Table::LOOKASIDE); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a table or a recorded fenix, so damage from the case before can't
    // cause the re-format seen here.
    fs::remove_all(dir.path() + "/status");
    uint32_t fenix;
    {
      auto w = make();
      w->initialize();
      fill(*w, 10);
      fenix = w->fenixId();
    }
    // The writer above is gone by now; the damage is what the next initialize() finds on disk.
    c.apply(*this);
    Dovra::Platform::CaptureSink sink;
    handler().levelMaskIs(0x3);
    auto w = make();
    ASSERT_TRUE(w->initialize());
    EXPECT_TRUE(sink.contains("QuipuWriter::attach() failed, all entries from " + w->rootPath().path() +
                              " will be lost"));
    EXPECT_TRUE(sink.contains("QuipuWriter::attach(): re-formatted successfully"));
    EXPECT_EQ(fenixPid(w->fenixId()), fenixPid(fenix));
    // The instance is one above the damaged table's own, and the pid half is kept, so the new id
    // differs from the old one although the same process wrote both.
    EXPECT_EQ(fenixInstance(w->fenixId()), fenixInstance(fenix) + 1);
    EXPECT_EQ(SharedMem::FenixFile::read(handler(), w->rootPath().path()), w->fenixId());
    EXPECT_EQ(w->members(), 0u);
    EXPECT_TRUE(contents(*w).empty());
    // The queue is new as well: its sequence starts again at 0, whereas a restart that keeps the
    // table carries it on.
    EXPECT_EQ(w->sequence(), 0u);
    EXPECT_TRUE(w->validate());
    // Every file carries the new fenix: the next restart keeps them.
    w.reset();
    // The old writer had to be reset first, since it holds the table lock. The sink is cleared
    // because it still contains the message of the re-format above.
    w = make();
    sink.clear();
    w->initialize();
    EXPECT_FALSE(sink.contains("will be lost"));
  }
}

TEST_F(Lifecycle, RestartIdentifiers) {
  // Two tables of one type without a fenix on record get consecutive
  // instances; another type counts on its own.
  CheckWriter::nextInstanceIdIs(0);
  // Read rather than assumed, because earlier tests in this process may have started GroupWriters
  // and moved their counter.
  uint16_t const groupStart = GroupWriter::nextInstanceId();
  auto a = make(shared(), "a");
  auto b = make(shared(), "b");
  a->initialize();
  b->initialize();
  EXPECT_EQ(a->fenixId(), SharedMem::makeFenixId(ownPid(), 0));
  EXPECT_EQ(b->fenixId(), SharedMem::makeFenixId(ownPid(), 1));
  GroupWriter g(handler(), "g", GroupOps(), shared());
  g.initialize();
  EXPECT_EQ(fenixInstance(g.fenixId()), groupStart);

  // A re-format from instance 0xFFFF wraps to 0 and keeps the pid half.
  a.reset();
  // Builds a recorded id with the highest instance number. The pid half is forced to 1 when the
  // own pid's low 16 bits are 0, so the recorded half is never zero.
  uint32_t const last = SharedMem::makeFenixId(ownPid() == 0 ? 1 : ownPid(), 0xFFFF);
  // Replaces the fenix on record while the four table files still carry instance 0. The mismatch
  // forces the re-format, which counts on from the record: 0xFFFF plus one wraps to 0.
  SharedMem::FenixFile::write(handler(), dir.path() + "/a", last);
  a = make(shared(), "a");
  a->initialize();
  EXPECT_EQ(a->fenixId(), SharedMem::makeFenixId(fenixPid(last), 0));

  // The process-local writer: pid and instance 0, no fenix file read or written.
  Quipu::QuipuTemporary<IdKey, SelfCheckRecord, CheckOps> local(handler(), "local", CheckOps());
  // Stays 0 after initialize() too, unlike the shared writer, whose status becomes 1.
  EXPECT_EQ(local.mountStatus(), 0);
  ASSERT_TRUE(local.initialize());
  EXPECT_EQ(local.fenixId(), SharedMem::makeFenixId(ownPid(), 0));
  EXPECT_EQ(local.mountStatus(), 0);
  EXPECT_EQ(local.maxSize(), 100u);
  EXPECT_FALSE(fs::exists(dir.path() + "/local"));
  local.write(record(1), true);
  EXPECT_TRUE(local.validate());
  // There is no directory for this table, so the file checks have to pass without any files.
  EXPECT_TRUE(local.validateFiles());
}

TEST_F(Lifecycle, SharedWriterNeedsAtomicSupport) {
  // The override is process-wide and TearDown doesn't undo it. The checks up to the reset below
  // are EXPECTs, which don't leave the test early, so a failed one can't leave the override set
  // for later tests.
  Mem::Atomics::cpuSupportOverrideIs(0);
  auto w = make();
  EXPECT_EQ(TestSupport::reasonOf([&] { w->initialize(); }),
            "Dovra::InvalidInitializeException(\"Hardware does not support Atomics\")");
  // The support check comes before any slot file is created, so a refused start leaves none
  // behind.
  EXPECT_FALSE(fs::exists(path("slots")));
  Quipu::QuipuTemporary<IdKey, SelfCheckRecord, CheckOps> local(handler(), "local", CheckOps());
  EXPECT_TRUE(local.initialize()) << "a process-local table needs no shared atomics";
  Mem::Atomics::cpuSupportOverrideIs(-1);
  // The same object that was refused can be initialized later; a failed start doesn't use the
  // writer up.
  EXPECT_TRUE(w->initialize());
}

TEST_F(Lifecycle, RunningOutOfMemoryDuringARestartNeverReformatsTheTable) {
  uint32_t fenix;
  {
    auto w = make();
    w->initialize();
    fill(*w, 50);
    fenix = w->fenixId();
  }
  // Fail the k-th allocation of a restart, for every k until a restart
  // needs no more than k allocations.
  bool completed = false;
  int failures = 0;
  // k is the number of allocations let through before one fails: k = 0 fails the first, k = 1 the
  // second. The bound of 200 only stops a runaway loop; completed is checked afterwards.
  for (uint32_t k = 0; k < 200 && !completed; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    auto w = make();
    // Armed after make(), so allocations in the constructor aren't counted and each failure falls
    // inside initialize().
    Mem::Local::failAllocations(1, k);
    try {
      w->initialize();
      completed = true;
    } catch (Dovra::MemoryResourceException const&) {
      ++failures;
    } catch (Dovra::InvalidInitializeException const&) {
      ++failures;
    }
    // Disarms at once. When the restart needed k allocations or fewer, the failure is still
    // pending and would hit the checks below.
    Mem::Local::failAllocations(0);
    if (completed) {
      EXPECT_EQ(w->fenixId(), fenix) << "a restart that succeeded kept the table";
      EXPECT_EQ(w->members(), 50u);
      continue;
    }
    EXPECT_FALSE(w->isInitialized());
    EXPECT_FALSE(fs::exists(path("quipu.sock"))) << "a failed start leaves no socket and no lock";
    w.reset();
    // The recorded fenix is the proof: a re-format would have raised its instance number. The
    // record count can't be asked here because no writer is open.
    EXPECT_EQ(SharedMem::FenixFile::read(handler(), dir.path() + "/" + TABLE), fenix);
  }
  EXPECT_TRUE(completed);
  // Guards against a test that proves nothing: if the injected failures never reached
  // initialize(), the first round would complete with none counted.
  EXPECT_GT(failures, 3);
  // After all the failed starts an undisturbed one must still find the same 50 records.
  auto w = make();
  w->initialize();
  EXPECT_EQ(w->fenixId(), fenix);
  EXPECT_EQ(contents(*w).size(), 50u);
}

TEST_F(Lifecycle, ValidateFilesReportsWhatItsChecksFound) {
  auto w = make();
  w->initialize();
  std::string const marker = path(Quipu::Util::CORRUPTION_FILE);
  ASSERT_TRUE(Quipu::Util::writeCorruptionFile(handler(), w->rootPath().path(), "test"));
  EXPECT_TRUE(w->validateFiles());
  EXPECT_FALSE(fs::exists(marker)) << "sound files: the marker goes";

  // One fault made under a running writer and the step that undoes it. Files are renamed rather
  // than deleted, so repair brings back the very same file.
  struct Case {
    char const* what;
    std::function<void()> damage;
    std::function<void()> repair;
  };
  std::vector<Case> cases = {
      {"group-writable slot file", [&] { ::chmod(path("slots").c_str(), 0664); },
       [&] { ::chmod(path("slots").c_str(), 0644); }},
      {"fenix file of another writer",
       [&] { SharedMem::FenixFile::write(handler(), w->rootPath().path(), w->fenixId() + 1); },
       [&] { SharedMem::FenixFile::write(handler(), w->rootPath().path(), w->fenixId()); }},
      {"queue file gone", [&] { fs::rename(path("conquer.2"), path("c2")); },
       [&] { fs::rename(path("c2"), path("conquer.2")); }},
      {"socket gone", [&] { fs::rename(path("quipu.sock"), path("s")); },
       [&] { fs::rename(path("s"), path("quipu.sock")); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker is written anew for each case, since the successful check that ended the previous
    // one removed it.
    Quipu::Util::writeCorruptionFile(handler(), w->rootPath().path(), "test");
    c.damage();
    EXPECT_FALSE(w->validateFiles());
    EXPECT_TRUE(fs::exists(marker)) << "the marker stays while a check fails";
    c.repair();
    EXPECT_TRUE(w->validateFiles());
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(Lifecycle, AttachRemovesTheCorruptionMarker) {
  // No writer has run yet, so the table directory must be made by hand before a marker can be put
  // there.
  fs::create_directories(dir.path() + "/" + TABLE);
  ASSERT_TRUE(Quipu::Util::writeCorruptionFile(handler(), dir.path() + "/" + TABLE, "found damage"));
  auto w = make();
  w->initialize();
  EXPECT_FALSE(fs::exists(path(Quipu::Util::CORRUPTION_FILE)));
}

TEST_F(Lifecycle, CleanupRemovesExactlyTheTablesFiles) {
  auto w = make();
  w->initialize();
  fill(*w, 5);
  auto neighbour = make(shared(), "status/other");
  neighbour->initialize();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // cleanup() looks at the directory.
  std::ofstream(path("notes.txt")) << "not the table's";
  std::ofstream(path("last-owner")) << "1\n";
  Quipu::Util::writeCorruptionFile(handler(), w->rootPath().path(), "x");
  w->cleanup();
  // last-owner and the corruption marker go along with the table files; notes.txt, which isn't the
  // table's, stays and keeps the directory alive.
  EXPECT_EQ(filesIn(dir.path() + "/" + TABLE), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(filesIn(dir.path() + "/status/other"),
            (std::set<std::string>{"buckets", "conquer.1", "conquer.2", "fenix", "quipu.lock", "quipu.sock",
                                   "slots"}));
  EXPECT_TRUE(w->isInitialized()) << "cleanup unmaps nothing";
  w->detach();
  // With the stray file gone the directory is empty, so the second cleanup can remove it. That
  // writer is never initialized.
  fs::remove(path("notes.txt"));
  auto again = make();
  again->cleanup();  // nothing left to remove, lock taken by the cleanup itself
  EXPECT_FALSE(fs::exists(dir.path() + "/" + TABLE)) << "the empty directory goes";
}

TEST_F(Lifecycle, ASecondWriterOfALiveTableIsRefusedBeforeTouchingAFile) {
  auto first = make();
  first->initialize();
  fill(*first, 3);
  auto second = make();
  std::string const reason = TestSupport::reasonOf([&] { second->initialize(); });
  EXPECT_NE(reason.find("Dovra::InvalidInitializeException"), std::string::npos) << reason;
  EXPECT_NE(reason.find("another writer holds"), std::string::npos) << reason;
  EXPECT_FALSE(second->isInitialized());
  EXPECT_EQ(first->members(), 3u);
  EXPECT_TRUE(first->validate());
  // A new id, so the table grows from 3 records to 4, which the second writer finds further down.
  first->write(record(9), true);
  EXPECT_TRUE(first->validateFiles()) << "the first writer's socket and fenix are untouched";
  first.reset();
  // The refused object itself is tried again, not a fresh one.
  EXPECT_TRUE(second->initialize()) << "the table is free once the first writer is gone";
  EXPECT_EQ(second->members(), 4u);
}

TEST_F(Lifecycle, DestructorReturnsAnUncommittedNewSlotAndNeverThrows) {
  uint32_t fenix;
  {
    auto w = make();
    w->initialize();
    fill(*w, 4);
    fenix = w->fenixId();
    SelfCheckRecord* buffer = w->directWrite(IdKey{77});
    *buffer = record(77);
    EXPECT_EQ(w->members(), 5u) << "the open direct write holds its slot";
    // An open new slot blocks detach(), yet the destructor at the end of this scope must get by
    // without throwing, or the test process would terminate.
    EXPECT_THROW(w->detach(), Dovra::AssertException);
  }
  auto w = make();
  w->initialize();
  EXPECT_EQ(w->fenixId(), fenix) << "the table stayed consistent";
  // Record 77 was filled in but never committed, so the count of 5 seen above falls back to 4.
  EXPECT_EQ(w->members(), 4u);
  // Starts as true, so that the check below fails if lookup() leaves the flag alone.
  bool found = true;
  w->lookup(IdKey{77}, found, nullptr);
  EXPECT_FALSE(found);
}

TEST_F(Lifecycle, DetachClosesAnOpenUpdateAndTheWriterCanStartAgain) {
  auto w = make();
  w->initialize();
  fill(*w, 4);
  // An update of an existing record, unlike the new slot of the test above: detach() closes this
  // one instead of throwing.
  ASSERT_NE(w->directUpdate(IdKey{2}), nullptr);
  w->detach();
  ASSERT_TRUE(w->initialize());
  // The write takes the same key as the abandoned update, so a leftover open state would show
  // here.
  EXPECT_NO_THROW(w->write(record(2, 99), true)) << "no direct write survives a detach";
  bool found = false;
  EXPECT_EQ(*w->lookup(IdKey{2}, found, nullptr), record(2, 99));
}

}  // namespace
}  // namespace WriterTest
