// Consumption over queue files laid out by hand: what one step applies and
// passes over, declined deliveries with and without a switch, time slices,
// the two corruption checks, passes that keep failing, and the questions
// asked of the reader's position (validateNotif, quiesced).
#include <stdexcept>
#include <string>

#include "Dovra/EventLoop.h"
#include "Quipu/ConsistentRead.h"
#include "QueueReaderFixture.h"
#include "support/Reasons.h"

namespace QueueReaderTest {
namespace {

using TestSupport::reasonOf;

struct Consume : ReaderFixture {
  // conquer.1 holding `entries`, attached, everything before them consumed.
  void follow(std::vector<Notification> const& entries, uint32_t capacity = 64) {
    maker->format(capacity);
    for (auto const& n : entries) maker->append(n.sequence, n.slot);
    ASSERT_TRUE(shadow->initialize());
    consumedUpTo(0);
  }
  bool step() {
    uint32_t consumed = 0;
    return reader().doConquer(consumed);
  }
  static std::vector<Notification> live(uint64_t from, uint64_t to) {
    std::vector<Notification> out;
    for (uint64_t s = from; s <= to; ++s) out.push_back({s, uint32_t(s)});
    return out;
  }
};

TEST_F(Consume, OneStepAppliesOneNotificationAndPassesOverTombstones) {
  follow({{1, 11}, {2, TOMB}, {3, TOMB}, {4, 14}, {5, TOMB}, {6, 16}, {7, TOMB}, {8, TOMB}});
  auto const& c = shadow->counters;
  EXPECT_TRUE(step());
  EXPECT_EQ(store.sequences(), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(step());  // passes over 2 and 3, applies 4
  EXPECT_EQ(store.sequences(), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(c.notificationsSkipped, 2u);
  EXPECT_EQ(reader().lastSeq(), 4u);
  EXPECT_TRUE(step());
  // Only tombstones are left: one step passes over all of them and is caught up.
  EXPECT_FALSE(step());
  EXPECT_EQ(store.sequences(), (std::vector<uint64_t>{1, 4, 6}));
  EXPECT_EQ(c.notificationsApplied, 3u);
  EXPECT_EQ(c.notificationsSkipped, 5u);
  EXPECT_EQ(c.conquerCaughtUp, 1u);
  EXPECT_EQ(c.sequence(), 6u);  // the last applied
  EXPECT_EQ(reader().lastSeq(), 8u);  // the last consumed
  EXPECT_EQ(reader().currentPos(), 8u);
  EXPECT_EQ(store.deliveries[1].slot, 14u);

  // A slice reports the last consumed sequence; new entries are picked up.
  maker->append(9, 19);
  EXPECT_EQ(reader().conquer(), 9u);
  EXPECT_EQ(c.sequence(), 9u);
  EXPECT_EQ(reader().conquer(), 9u);
  EXPECT_EQ(c.conquerCaughtUp, 3u);
}

TEST_F(Consume, ADeclinedNotificationIsPassedOverUnlessTheQueueSwitchedMeanwhile) {
  follow(live(1, 6));
  auto const& c = shadow->counters;
  // Declined (the writer tombstoned it meanwhile): passed over.
  store.answer = [](uint32_t slot, uint64_t) { return slot != 2; };
  EXPECT_TRUE(step());
  EXPECT_TRUE(step());  // 2 declined and passed over, 3 applied
  EXPECT_EQ(c.slotsRejected, 1u);
  EXPECT_EQ(c.notificationsSkipped, 1u);
  EXPECT_EQ(c.sequence(), 3u);

  // Declined while the writer switched files (4 and later copied over):
  // neither applied nor passed over; the next step finds it in the new file.
  store.answer = [&](uint32_t slot, uint64_t) {
    if (slot != 4 || maker->activeId() != Conquer::CONQUER_1) return true;
    maker->fill(Conquer::CONQUER_2, live(4, 6));
    maker->switchTo(Conquer::CONQUER_2, 3);
    return false;
  };
  uint32_t const swaps = c.conquerSwaps;
  EXPECT_TRUE(step());
  EXPECT_EQ(c.slotsRejected, 2u);
  EXPECT_EQ(c.notificationsSkipped, 1u);
  EXPECT_EQ(reader().lastSeq(), 3u);
  EXPECT_EQ(c.conquerSwaps, swaps + 1);
  EXPECT_EQ(reader().conquer(), 6u);
  EXPECT_EQ(store.sequences(), (std::vector<uint64_t>{1, 2, 3, 4, 4, 5, 6}));
  EXPECT_EQ(c.notificationsApplied, 5u);
}

TEST_F(Consume, ValidateNotifAnswersForTheNotificationBeingDelivered) {
  follow(live(1, 3));
  std::vector<bool> answers;
  store.answer = [&](uint32_t, uint64_t seq) {
    if (seq == 2) maker->tombstone(Conquer::CONQUER_1, 1);  // rewritten and tombstoned under the store
    if (seq == 3) maker->switchTo(Conquer::CONQUER_2);
    bool const valid = reader().validateNotif();
    answers.push_back(valid);
    return valid;
  };
  reader().conquer();
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(shadow->counters.notificationsApplied, 1u);
  EXPECT_EQ(shadow->counters.slotsRejected, 2u);
}

// ---------------------------------------------------------------- time slices

TEST_F(Consume, ASliceLooksAtTheClockEverySampleStepsAndYieldsOnceItsTimeIsUp) {
  auto& loop = Dovra::Platform::EventLoop::current();
  loop.manualClockIs(true);
  double const tick = 1.0 / 1024;  // binary fractions keep the sums exact
  struct Case {
    char const* what;
    double yieldTime;
    uint32_t sample;
    size_t delivered;  // in the first slice
    bool yields;
  } const cases[] = {
      {"strictly greater: 5 ticks are not over 5", 5 * tick, 1, 6, true},
      {"every step", 4.5 * tick, 1, 5, true},
      {"sample 0: before every step, the first too", 4.5 * tick, 0, 5, true},
      {"every eighth step", 4.5 * tick, 8, 8, true},
      {"yieldTime 0: no slicing", 0, 1, 20, false},
      {"caught up within the time", 100 * tick, 8, 20, false},
  };
  eachCase(cases, [&](Case const& c) {
    loop.manualClockIs(true);
    follow(live(1, 20));
    shadow->yieldTime_ = c.yieldTime;
    shadow->sample_ = c.sample;
    store.during = [&](uint32_t, uint64_t) { loop.advance(tick); };
    uint64_t const result = reader().conquer();
    EXPECT_EQ(store.deliveries.size(), c.delivered);
    EXPECT_EQ(result, c.delivered);
    EXPECT_EQ(reader().yield, c.yields);
    EXPECT_EQ(shadow->counters.conquerYields, c.yields ? 1u : 0u);
    // The next slice goes on where this one stopped.
    while (reader().yield) reader().conquer();
    std::vector<uint64_t> all;
    for (uint64_t seq = 1; seq <= 20; ++seq) all.push_back(seq);
    EXPECT_EQ(store.sequences(), all);
    EXPECT_EQ(reader().lastSeq(), 20u);
  });
  loop.manualClockIs(false);
}

TEST_F(Consume, ASliceThatStartsStoppedReadsNothing) {
  follow(live(1, 4));
  reader().notifying(false);
  EXPECT_EQ(reader().conquer(), 0u);
  EXPECT_TRUE(store.deliveries.empty());
  reader().notifying(true);
  EXPECT_EQ(reader().conquer(), 4u);
}

// ---------------------------------------------------------------- damage and detach

TEST_F(Consume, DamageMetWhileConsumingIsReportedOnceAndRaisedAgain) {
  Damage const cases[] = {
      {"a sequence that does not rise", [](QueueMaker& m) { m.append(3, 9); },
       "ConquerReader::doConquer() unexpected sequence in active queue, lastSeq:3 notifSeq:3 notifSlot:9 "
       "currentPos:3 tablePos:4"},
      {"a sequence going backwards", [](QueueMaker& m) { m.append(2, 9); },
       "ConquerReader::doConquer() unexpected sequence in active queue, lastSeq:3 notifSeq:2"},
      {"currentPos moved back", [](QueueMaker& m) { m.table(Conquer::CONQUER_1)->currentPosIs(2); },
       "ConquerReader::doConquer() unexpected position in active queue, currentPos:3 tablePos:2"},
      {"currentPos past the capacity", [](QueueMaker& m) { m.table(Conquer::CONQUER_1)->currentPosIs(65); },
       "ConquerReader::doConquer() unexpected sequence in active queue, lastSeq:3 notifSeq:0"},
  };
  eachCase(cases, [&](Damage const& c) {
    follow(live(1, 3));
    ASSERT_EQ(reader().conquer(), 3u);
    c.apply(*maker);
    std::string const reason = reasonOf([&] { reader().doProcessNotifications(); });
    EXPECT_NE(reason.find(c.text), std::string::npos) << reason;
    ASSERT_EQ(map.reports.size(), 1u);
    EXPECT_EQ(map.reports[0], reason);  // the exception's full text
    EXPECT_EQ(corruptionFile(), reason + "\n");
    EXPECT_EQ(shadow->detaches, 1);
    EXPECT_TRUE(reader().stop);
    EXPECT_FALSE(reader().attached());
    EXPECT_EQ(store.deliveries.size(), 3u);
  });
}

TEST_F(Consume, PassesThatKeepFailingAtOnePlaceAreGivenUpAndReportedOnce) {
  follow(live(1, 5));
  uint64_t failAt = 2;
  store.answer = [&](uint32_t, uint64_t seq) -> bool {
    if (seq == failAt) throw std::runtime_error("no room for " + std::to_string(seq));
    return true;
  };
  // Each pass starts again where the last one stopped, as after a reconnect.
  auto pass = [&]() -> std::string {
    consumedUpTo(shadow->counters.sequence());
    try {
      reader().doProcessNotifications();
    } catch (std::exception const& e) {
      return e.what();
    }
    return "no exception";
  };
  uint32_t const attempts = Quipu::ReadBounds::deliveryAttempts;
  for (uint32_t i = 1; i < attempts; ++i) EXPECT_EQ(pass(), "no room for 2");
  // A pass that gets further starts the count again.
  failAt = 3;
  for (uint32_t i = 1; i < attempts; ++i) EXPECT_EQ(pass(), "no room for 3");
  EXPECT_TRUE(map.reports.empty());
  EXPECT_EQ(shadow->detaches, 0);
  EXPECT_EQ(pass(), "no room for 3") << "passed on to the state machine after the report";
  ASSERT_EQ(map.reports.size(), 1u);
  EXPECT_EQ(map.reports[0], "ConquerReader::doProcessNotifications() delivery of slot:3 sequence:3 failed " +
                                std::to_string(attempts) + " times: no room for 3");
  EXPECT_EQ(shadow->detaches, 1);
  EXPECT_EQ(shadow->counters.sequence(), 2u) << "the failed notification is not applied";
}

TEST_F(Consume, ADeliveryThatDetachesTheOwnerEndsTheSliceWithoutReadingTheFiles) {
  struct Case {
    char const* what;
    bool accepted;
  } const cases[] = {{"accepted", true}, {"declined", false}};
  eachCase(cases, [&](Case const& c) {
    bool const accepted = c.accepted;
    follow(live(1, 5));
    store.answer = [&](uint32_t, uint64_t seq) {
      if (seq == 2) shadow->detach();
      return accepted;
    };
    uint64_t const result = reader().conquer();
    EXPECT_EQ(store.deliveries.size(), 2u);
    EXPECT_EQ(result, accepted ? 2u : 1u);
    EXPECT_FALSE(reader().attached());
    EXPECT_FALSE(reader().quiesced());
    EXPECT_FALSE(reader().validateNotif());
  });
}

// ---------------------------------------------------------------- quiesced

TEST_F(Consume, QuiescedWhenTheNewestNotificationIsApplied) {
  follow({});
  // A queue that never held a notification: nothing to apply, also before
  // the reader first looked for its place (quiesced() looks).
  EXPECT_TRUE(reader().switched());
  EXPECT_TRUE(reader().quiesced());
  EXPECT_FALSE(reader().switched());
  // Leftover bytes where entry 0 would be do not count while currentPos is 0.
  maker->table(Conquer::CONQUER_1)->store(0, Notification{77, 7});
  EXPECT_TRUE(reader().quiesced());

  maker->append(78, 8);
  EXPECT_FALSE(reader().quiesced());
  reader().conquer();
  EXPECT_TRUE(reader().quiesced());
  maker->append(79, TOMB);
  EXPECT_FALSE(reader().quiesced()) << "the newest entry is not applied";

  // After a compaction that kept nothing, the prune point is the writer's
  // newest sequence.
  maker->fill(Conquer::CONQUER_2, {});
  maker->switchTo(Conquer::CONQUER_2, 79);
  EXPECT_FALSE(reader().quiesced()) << "79 was passed over, never applied";
  EXPECT_EQ(reader().currentTableId(), uint32_t(Conquer::CONQUER_2)) << "quiesced() followed the switch";
  reader().conquer();
  EXPECT_FALSE(reader().quiesced());
  shadow->counters.sequenceIs(79);
  EXPECT_TRUE(reader().quiesced());

  // A switch after the last change applied, with no notification after it:
  // quiesced at once, in the new file.
  maker->append(Conquer::CONQUER_2, 80, 9);
  reader().conquer();
  ASSERT_TRUE(reader().quiesced());
  maker->fill(Conquer::CONQUER_1, {{80, 9}});
  maker->switchTo(Conquer::CONQUER_1, 79);
  EXPECT_TRUE(reader().switched());
  EXPECT_TRUE(reader().quiesced());
  EXPECT_EQ(reader().currentTableId(), uint32_t(Conquer::CONQUER_1));
  EXPECT_EQ(reader().currentPos(), 1u);
}

TEST_F(Consume, QuiescedAskedFromInsideADeliveryLeavesThePositionAlone) {
  follow(live(1, 3));
  std::vector<bool> answers;
  store.during = [&](uint32_t, uint64_t seq) {
    if (seq != 2) return;
    // The writer compacts into the other file meanwhile.
    maker->fill(Conquer::CONQUER_2, {{2, 2}, {3, 3}});
    maker->switchTo(Conquer::CONQUER_2, 1);
    answers.push_back(reader().quiesced());
    EXPECT_EQ(reader().currentTableId(), uint32_t(Conquer::CONQUER_1));
  };
  while (reader().lastSeq() < 3) reader().conquer();
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(store.sequences(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(reader().quiesced());
}

}  // namespace
}  // namespace QueueReaderTest
