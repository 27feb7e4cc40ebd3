// The validator's verdicts on a writer's table with damaged files, and the
// reason texts it gives.
#include "WriterFixture.h"

namespace WriterTest {
namespace {

struct Validation : WriterFixture {
  std::unique_ptr<CheckWriter> w;
  void SetUp() override {
    WriterFixture::SetUp();
    w = make();
    ASSERT_TRUE(w->initialize());
  }
  Table::Header& header() { return *w->slotTable().header(); }
  Table::Slot& slot(uint32_t s) { return *w->slotTable().slots()[s]; }
  // The verdict and reason of one run (the writer's validate drops the reason).
  std::pair<bool, std::string> run(uint32_t fenix = 0) {
    CheckWriter::ValidatorType v(handler(), w.get());
    bool ok = v.validate(fenix);
    return {ok, v.reason()};
  }
  uint32_t slotOf(uint32_t id) {
    bool found = false;
    auto const* v = w->lookup(IdKey{id}, found, nullptr);
    return static_cast<uint32_t>((reinterpret_cast<char const*>(v) - reinterpret_cast<char const*>(&slot(0))) /
                                 Table::slotSize);
  }
};

TEST_F(Validation, FreshAndPopulatedTablesPass) {
  Dovra::Platform::CaptureSink sink;
  handler().levelMaskIs(0x21);
  EXPECT_EQ(run(), std::make_pair(true, std::string()));
  EXPECT_TRUE(sink.contains("Validator::walkOccupiedSlots() marked 0 slots"));
  EXPECT_TRUE(sink.contains("Validator::walkFreeSlots() marked " + std::to_string(w->capacity()) + " free slots"));
  for (uint32_t i = 0; i < 100; ++i) w->write(record(i), true);
  for (uint32_t i = 0; i < 100; i += 3) w->remove(IdKey{i}, nullptr);
  EXPECT_TRUE(run(w->fenixId()).first);
  EXPECT_TRUE(w->validate());
}

struct Verdict {
  char const* what;
  std::function<void(Validation&)> damage;
  bool passes;
  std::string reason;  // prefix of the reason text
};

TEST_F(Validation, DamagedTablesAndTheirReasons) {
  std::vector<Verdict> cases = {
      {"free list running off the end",
       [](Validation& t) { t.slot(t.w->capacity() - 1).next.ref = t.w->capacity(); }, false,
       "Validator::walkFreeSlots() corrupted free slot detected with out of bound index: 32"},
      {"free list that loops", [](Validation& t) { t.slot(t.w->capacity() - 1).next.ref = t.header().freeSlots; },
       false, "Validator::walkFreeSlots() duplicate freeSlot detected: "},
      {"free list naming an occupied slot", [](Validation& t) { t.slot(t.w->capacity() - 1).next.ref = t.slotOf(1); },
       false, "Validator::walkFreeSlots() corrupted free slot not marked as empty: "},
      {"slot in no chain and off the free list",
       [](Validation& t) { t.header().freeSlots = t.slot(t.header().freeSlots).next.ref; }, false,
       "Validator::doValidate() bad slotCount:31 occupiedSlots:2 freeSlots:29 capacity:32"},
      {"occupiedSlots 0 under chained entries", [](Validation& t) { t.header().occupiedSlots = 0; }, false,
       "Validator::walkOccupiedSlots() walkedSlots:1 is greater than header->occupiedSlots:0"},
      {"occupiedSlots above the chained entries", [](Validation& t) { t.header().occupiedSlots = 3; }, false,
       "Validator::walkOccupiedSlots() mismatch header->occupiedSlots:3 count:2"},
      {"stuck LOOKASIDE bit", [](Validation& t) { t.slot(t.slotOf(2)).status |= Table::LOOKASIDE; }, false,
       "Dovra::CorruptionDetectedException(\"Validator::markOccupied() stuck LOOKASIDE bit: 0x"},
      {"stored rhash not the key's", [](Validation& t) { t.slot(t.slotOf(2)).rhash ^= 1; }, false,
       "Dovra::CorruptionDetectedException(\"WriterHashMap::"},
      {"tombstone no slot claims", [](Validation& t) { t.w->write(record(1, 5), true); }, true, ""},
      {"a live notification turned into a tombstone behind the writer's back",
       [](Validation& t) { t.w->conquerWriter().currentTable()->tombstoneAt(0); }, false,
       "ConquerWriter::validate() unique notifications mismatch"},
      {"queue position beyond currentPos",
       [](Validation& t) { t.w->conquerWriter().currentTable()->currentPosIs(1); }, false,
       "ConquerWriter::validate() "},
      {"bucket and queue headers both damaged: the queue's text",
       [](Validation& t) {
         t.w->hashMap().buckets().header()->magic = 1;
         t.w->conquerWriter().header(Quipu::Conquer::CONQUER_2)->magic = 1;
       },
       false, "ConquerTable::validate() bad magic"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    w->cleanup();
    w.reset();
    w = make();
    ASSERT_TRUE(w->initialize());
    w->write(record(1), true);
    w->write(record(2), true);
    c.damage(*this);
    auto [ok, reason] = run(w->fenixId());
    EXPECT_EQ(ok, c.passes) << reason;
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << reason;
  }
}

TEST_F(Validation, WantedFenixZeroAcceptsAnyAndTheInterfaceUsesTheWritersOwn) {
  EXPECT_TRUE(run(0).first);
  auto [ok, reason] = run(w->fenixId() + 1);
  EXPECT_FALSE(ok);
  EXPECT_NE(reason.find("fenix"), std::string::npos) << reason;
  EXPECT_TRUE(w->validate());
}

}  // namespace
}  // namespace WriterTest
