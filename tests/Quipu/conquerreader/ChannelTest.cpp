// The queue reader behind its wake-up channel, with a real queue writer on
// the same event loop: attach, the first acknowledgement that switches
// consumption on, wake-ups, reports back to the writer, compactions under
// the reader, and the edges of the channel (a late accept, a detach inside a
// slice, an acknowledgement below the prune point, a lost writer).
#include "QueueReaderFixture.h"

namespace QueueReaderTest {
namespace {

struct NoShrink : Quipu::QuipuShrinker {
  void shrink() override {}
};

struct Channel : ReaderFixture {
  Quipu::Writer::Counters counters;
  NoShrink shrinker;
  std::unique_ptr<Quipu::ConquerWriter> w;

  void SetUp() override {
    ReaderFixture::SetUp();
    w = std::make_unique<Quipu::ConquerWriter>(handler(), *root, counters, false, true, shrinker);
    w->attachConquer(Conquer::CONQUER_1, FENIX);
    w->attachConquer(Conquer::CONQUER_2, FENIX);
    std::string reason;
    ASSERT_TRUE(w->validate(FENIX, 1u << 20, reason)) << reason;
    SharedMem::FenixFile::write(handler(), root->path(), FENIX);
    w->createKickSocket();
    w->doEnableListen();
  }
  void TearDown() override {
    shadow.reset();
    w.reset();
    ReaderFixture::TearDown();
  }

  // The writer has everything it issued acknowledged and the reader waits
  // for the next wake-up (and has had the time to take the last ACK).
  bool settled() {
    bool const done = run([&] {
      return w->lowestSequence("") == w->currentSequence() && reader().waitingForKick() &&
             w->waitingReaders() == 1;
    });
    run([] { return false; }, 0.02);
    return done;
  }
  void follow() {
    ASSERT_TRUE(shadow->initialize());
    ASSERT_TRUE(reader().connected);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(reader().enabled);
  }
  void notify(uint32_t count, uint32_t slots) {
    for (uint32_t i = 0; i < count; ++i) w->notify(1 + (next_++ % slots));
  }
  // Runs the loop for `seconds` and tells whether the channel stayed quiet.
  bool quietFor(double seconds) {
    auto const before = reader().stats();
    run([] { return false; }, seconds);
    auto const after = reader().stats();
    return after.reports == before.reports && after.acks == before.acks && after.passes == before.passes;
  }

  uint32_t next_ = 0;
};

TEST_F(Channel, TheReaderFollowsTheWriterThroughCompactionsAndReportsItsLastSequence) {
  follow();
  EXPECT_EQ(shadow->counters.connections, 1u);
  uint64_t last = 0;
  for (int round = 0; round < 20; ++round) {
    notify(97, 40);  // 40 slots: most entries are tombstoned by later ones
    ASSERT_TRUE(settled()) << "round " << round;
    EXPECT_TRUE(reader().quiesced());
    EXPECT_EQ(reader().previousSeqSent, w->currentSequence());
    std::vector<uint64_t> const seen = store.sequences();
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.back(), last);
    last = seen.back();
  }
  EXPECT_EQ(last, w->currentSequence());
  EXPECT_GT(counters.conquerSwitches, 3u);
  EXPECT_GT(w->minSeq(), 0u) << "pruned up to what the reader acknowledged";
  EXPECT_GT(shadow->counters.conquerSwaps, 3u);
  EXPECT_GT(shadow->counters.readerKicks, 0u);
  // Caught up and acknowledged: nothing more goes over the channel.
  EXPECT_TRUE(quietFor(0.1));
}

TEST_F(Channel, PassingOverTheSameNotificationsAgainAfterAnAcknowledgementSendsNothing) {
  follow();
  // The store declines the notifications after 25, so the reader's last
  // consumed sequence runs ahead of the last applied one; every ACK makes it
  // start again from the last applied and pass over them once more.
  uint64_t acceptUpTo = 25;
  store.answer = [&](uint32_t, uint64_t seq) { return seq <= acceptUpTo; };
  notify(30, 100);
  ASSERT_TRUE(settled());
  EXPECT_EQ(shadow->counters.sequence(), 25u);
  EXPECT_EQ(reader().previousSeqSent, 30u);
  EXPECT_TRUE(quietFor(0.1));

  // Now they are taken, one slice each: those slices end below what was
  // reported before, and that is never reported as a step back.
  acceptUpTo = ~uint64_t(0);
  shadow->yieldTime_ = 1e-9;
  shadow->sample_ = 1;
  std::vector<uint64_t> reported;
  store.during = [&](uint32_t, uint64_t) { reported.push_back(reader().previousSeqSent); };
  reader().sendSequence(reader().previousSeqSent);  // an ACK: start again from 25
  ASSERT_TRUE(settled());
  EXPECT_EQ(shadow->counters.sequence(), 30u);
  EXPECT_GT(shadow->counters.conquerYields, 0u);
  EXPECT_EQ(reported, std::vector<uint64_t>(5, 30)) << "26 to 29 were never reported";
  EXPECT_EQ(w->lowestSequence(""), 30u);
  EXPECT_TRUE(quietFor(0.1));
}

TEST_F(Channel, AConnectionTheWriterAcceptsLateStillGetsItsFirstSequence) {
  notify(7, 3);
  // Attached and reported before the writer has run its loop at all: the
  // connection and the report wait in the kernel until it accepts.
  ASSERT_TRUE(shadow->initialize());
  EXPECT_TRUE(reader().connected);
  EXPECT_EQ(w->connectedReaders(), 0u);
  EXPECT_EQ(reader().previousSeqSent, 7u);
  EXPECT_FALSE(reader().conquerReady);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(reader().conquerReady);
  EXPECT_TRUE(reader().enabled);
  notify(3, 3);
  ASSERT_TRUE(settled());
  EXPECT_EQ(store.sequences(), (std::vector<uint64_t>{8, 9, 10}));
}

TEST_F(Channel, ADetachInsideASliceEndsItAndNothingIsSentAfterwards) {
  follow();
  auto const before = reader().stats();
  store.during = [&](uint32_t, uint64_t seq) {
    if (seq == 3) shadow->detach();
  };
  notify(10, 100);
  ASSERT_TRUE(run([&] { return w->connectedReaders() == 0; }));
  run([] { return false; }, 0.05);
  EXPECT_EQ(store.deliveries.size(), 3u);
  EXPECT_EQ(reader().stats().reports, before.reports) << "nothing reported on the closed connection";
  EXPECT_EQ(reader().stats().hookFailures, 0u);
  EXPECT_EQ(w->stats().departures, 1u) << "a departure (BYE), not a fault";
  EXPECT_EQ(w->stats().readersDropped, 0u);
  EXPECT_EQ(w->stats().protocolErrors, 0u);
  EXPECT_EQ(map.disconnects, 0) << "a detach is not a lost writer";
}

TEST_F(Channel, AnAcknowledgementBelowThePrunePointAsksForAFullWalk) {
  follow();
  for (int batch = 0; batch < 10; ++batch) {  // compactions prune what the reader acknowledged
    notify(70, 500);
    ASSERT_TRUE(settled());
  }
  uint64_t const minSeq = w->minSeq();
  ASSERT_GT(minSeq, 0u);
  // As a reader that reconnects with an older sequence: its ACK finds the
  // queue pruned past it.
  reader().sendSequence(minSeq - 1);
  ASSERT_TRUE(run([&] { return shadow->resyncs == 1; }));
  EXPECT_FALSE(reader().enabled);
  // Exactly at the prune point: nothing was lost, consumption goes on.
  reader().sendSequence(minSeq);
  ASSERT_TRUE(run([&] { return reader().enabled; }));
  EXPECT_EQ(shadow->resyncs, 1);
}

TEST_F(Channel, ALostWriterIsHandedToTheFrontEndOnce) {
  follow();
  w->deleteKickSocket();
  ASSERT_TRUE(run([&] { return map.disconnects == 1; }));
  EXPECT_FALSE(reader().connected);
  run([] { return false; }, 0.05);
  EXPECT_EQ(map.disconnects, 1);
  EXPECT_TRUE(map.reports.empty());
  EXPECT_EQ(shadow->counters.connections, 1u);
}

}  // namespace
}  // namespace QueueReaderTest
