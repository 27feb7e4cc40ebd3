// The validator's verdicts on a writer's table with damaged files, and the
// reason texts it gives.
#include <random>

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

// With its walks' traces off the validator proves the chains and the free
// list in index order and falls back to walking them in list order only when
// that fails; with them on (level 9) it walks in list order. Both must give
// the same verdict and reason for every damage of a populated table.
TEST_F(Validation, TheIndexOrderCheckAndTheChainWalkAgreeOnEveryDamage) {
  for (uint32_t i = 0; i < 300; ++i) w->write(record(i * 7919u), true);
  for (uint32_t i = 0; i < 300; i += 5) w->remove(IdKey{i * 7919u}, nullptr);
  auto& buckets = w->hashMap().buckets();
  uint32_t const capacity = w->capacity();
  uint32_t const n = buckets.numBuckets();
  std::minstd_rand random(7);
  auto pick = [&](uint32_t below) { return uint32_t(random() % below); };
  // The words a damage may hit, and what it may put there.
  auto anyRef = [&]() -> uint32_t {
    switch (pick(4)) {
      case 0: return pick(capacity);
      case 1: return Quipu::BucketTable::CONTINUE_MARKER + pick(n);
      case 2: return Quipu::BucketTable::END_MARKER;
      default: return pick(capacity + 2);
    }
  };
  // The link words of a chain of at least two entries, from its bucket
  // word on.
  auto chainLinks = [&] {
    for (;;) {
      std::vector<uint32_t*> links = {&buckets[pick(n)]->ref};
      while (!(*links.back() & Quipu::BucketTable::CONTINUE_MARKER)) links.push_back(&slot(*links.back()).next.ref);
      if (links.size() >= 3) return links;
    }
  };
  // Where each damage strikes and what it puts there: any ref into a link or
  // bucket word; a link of a chain made to skip entries or to go back; a
  // chain cut off its bucket word and closed on itself; the free list cut
  // short and the rest closed on itself; a changed status, rhash, key or
  // count.
  using Damage = std::vector<std::pair<uint32_t*, uint32_t>>;
  std::vector<std::function<Damage()>> const damages = {
      [&] { return Damage{{&slot(pick(capacity)).next.ref, anyRef()}}; },
      [&] { return Damage{{&buckets[pick(n)]->ref, anyRef()}}; },
      [&] {
        auto links = chainLinks();
        uint32_t const from = pick(uint32_t(links.size()) - 2);
        return Damage{{links[from], *links[from + 1 + pick(uint32_t(links.size()) - from - 1)]}};
      },
      [&] {
        auto links = chainLinks();
        uint32_t const from = 1 + pick(uint32_t(links.size()) - 1);
        return Damage{{links[from], *links[pick(from)]}};
      },
      [&] {
        auto links = chainLinks();
        return Damage{{links.front(), *links.back()}, {links.back(), *links.front()}};
      },
      [&] {
        // The free list ended early, and its tail closed on itself.
        std::vector<uint32_t*> links = {&header().freeSlots};
        while (*links.back() != Quipu::BucketTable::END_MARKER) links.push_back(&slot(*links.back()).next.ref);
        uint32_t const cut = 1 + pick(uint32_t(links.size()) - 2);
        return Damage{{links[cut], Quipu::BucketTable::END_MARKER}, {links.back(), *links[cut]}};
      },
      [&] {
        uint32_t* word = pick(3) == 0 ? &slot(pick(capacity)).status
                                      : pick(2) ? &slot(pick(capacity)).rhash
                                                : reinterpret_cast<uint32_t*>(&slot(pick(capacity)).value);
        return Damage{{word, pick(2) ? *word ^ (1u << pick(32)) : *word + 1}};
      },
      [&] { return Damage{{&header().occupiedSlots, header().occupiedSlots + pick(3) - 1}}; },
  };
  ASSERT_TRUE(run().first);
  Dovra::Platform::CaptureSink quiet;
  uint32_t failures = 0;
  for (int k = 0; k < 1500; ++k) {
    uint32_t const which = pick(uint32_t(damages.size()));
    Damage const damage = damages[which]();
    std::vector<uint32_t> old;
    for (auto const& [word, value] : damage) old.push_back(*word);
    for (auto const& [word, value] : damage) *word = value;
    handler().levelMaskIs(0x1);
    auto const inIndexOrder = run();
    handler().levelMaskIs(0x201);
    auto const inChainOrder = run();
    quiet.clear();
    for (size_t i = damage.size(); i-- > 0;) *damage[i].first = old[i];
    EXPECT_EQ(inIndexOrder, inChainOrder) << "damage " << k << " of kind " << which;
    failures += !inChainOrder.first;
  }
  handler().levelMaskIs(0x1);
  EXPECT_GT(failures, 500u) << "most damages are found";
  EXPECT_TRUE(run().first) << "every damage was undone";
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
