// Damaged shared memory met through the table: an exception for a writer,
// a detach with the marker and a retry for the reader modes.
#include <fstream>
#include <sstream>

#include "FrontEndFixture.h"

namespace FrontEndTest {
namespace {

// Sets Fakes::corrupt, which makes a fake's lookup(), first() and next() throw, and checks how the
// table reacts. A writer table passes the exception on with its path added and stays attached. A
// reader table switches to a placeholder, writes the exception's text to the marker file and lets
// its mounter's timer attach it again. The event loop's clock is manual here, so that retry
// happens only when a test advances the time.
struct Corruption : FrontEnd {
  Table t;
  std::vector<bool> ready;
  void SetUp() override {
    FrontEnd::SetUp();
    EventLoop::current().manualClockIs(true);
    bind(t);
  }
  void openReader() {
    publish(0x10001);
    Quipu::MapDescriptor md = descriptor(QuipuType::reader, false);
    md.asynchronous = true;
    md.onReadyFn = [this](Quipu::ControlBase*, bool r) { ready.push_back(r); };
    t.init(md);
    ASSERT_EQ(t.mountStatus(), 1u);
  }
  // A missing file also gives "", because nothing is read from the unopened stream; the writer
  // test relies on this to show that no marker was left.
  std::string marker() const {
    std::ifstream in(root() + "/" + Quipu::Util::CORRUPTION_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(Corruption, AWriterTableRaisesAndStaysAttached) {
  t.init(descriptor(QuipuType::writer, false));
  TBase const* const writer = t.impl();
  EXPECT_EQ(raised([&] { t.corruptionDetected("bad chain"); }),
            "Dovra::CorruptionDetectedException: QuipuMap::corruptionDetected() " + root() + " bad chain");
  EXPECT_EQ(t.impl(), writer);
  EXPECT_EQ(t.mountStatus(), 1u);
  EXPECT_EQ(marker(), "");

  // A lookup that meets corruption on a writer's table passes the longer text.
  auto fake = std::make_unique<FakeImpl<Map>>(t, QuipuType::reader, 0);
  // The fake is of kind reader, yet the table must still raise: the reaction does not follow the
  // type of impl_. The real writer is kept aside and put back at the end.
  auto saved = std::move(t.impl_);
  t.impl_ = std::move(fake);
  Fakes::corrupt = true;
  bool found = false;
  EXPECT_EQ(raised([&] { t.safeLookup(TKey{1}, found, nullptr); }),
            "Dovra::CorruptionDetectedException: QuipuMap::corruptionDetected() " + root() +
                " Dovra::CorruptionDetectedException(\"FakeImpl::lookup() bad slot\")");
  t.impl_ = std::move(saved);
}

TEST_F(Corruption, AReaderDetachesLeavesTheMarkerAndRemountsByItself) {
  openReader();
  Fakes::rows[1] = TRecord(1, 11);
  Fakes::corrupt = true;
  bool found = true;
  // Row 1 holds 11, but the lookup throws before it gets there, so the caller sees the default
  // record with key 0 and value 7.
  EXPECT_EQ(t.safeLookup(TKey{1}, found, nullptr), TRecord(0, 7)) << "the default value";
  Fakes::corrupt = false;
  EXPECT_EQ(t.mountStatus(), 0u);
  EXPECT_EQ(t.fenixId(), 0u);
  EXPECT_EQ(t.impl()->type(), QuipuType::reader);
  t.safeLookup(TKey{1}, found, nullptr);
  EXPECT_FALSE(found) << "the placeholder serves";
  EXPECT_EQ(ready, (std::vector<bool>{true, false}));
  EXPECT_EQ(marker(), "Dovra::CorruptionDetectedException(\"FakeImpl::lookup() bad slot\")\n");

  // The marker's own watch event only counts.
  ASSERT_NE(t.mounter(), nullptr);
  // The writer id is still published, so an attach would succeed now; a mountStatus of 0 after the
  // event shows that none was tried.
  uint32_t const events = t.watcher()->eventCount();
  t.watcher()->notify(Quipu::Util::CORRUPTION_FILE, 0);
  EXPECT_EQ(t.watcher()->eventCount(), events + 1);
  EXPECT_EQ(t.mountStatus(), 0u);

  // Nobody asks, yet the table is back after one retry, attached anew.
  EXPECT_TRUE(t.mounter()->timerArmed());
  SyslogCapture log;
  // The retry is due 60 seconds after the detach: 59 leave the table unmounted, one more mounts
  // it.
  EventLoop::current().advance(59.0);
  EXPECT_EQ(t.mountStatus(), 0u);
  EventLoop::current().advance(1.0);
  EXPECT_EQ(t.mountStatus(), 1u);
  EXPECT_EQ(ready, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(Fakes::built, 2) << "a new reader: the files are validated again";
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "CANARY: Quipu-" + table + " ReaderMounter::timeout() remounted after 1 timeouts");
  EXPECT_FALSE(t.mounter()->timerArmed());
}

TEST_F(Corruption, AWalkEndsAtCorruption) {
  openReader();
  for (uint32_t i = 1; i <= 3; ++i) Fakes::rows[i] = TRecord(i, i);
  Table::BaseIterator it(&t);
  TRecord value;
  ASSERT_TRUE(it.first(value));
  ASSERT_TRUE(it.next(value.key(), value));
  Fakes::corrupt = true;
  // Row 3 is still to come after row 2, so false here means the corruption and not the end of the
  // rows.
  EXPECT_FALSE(it.next(value.key(), value));
  Fakes::corrupt = false;
  EXPECT_EQ(t.mountStatus(), 0u);
  // The rows are still in Fakes::rows and corrupt is off again, but the iterator now asks the
  // placeholder, which has none.
  EXPECT_FALSE(it.next(value.key(), value)) << "the placeholder's walk is empty";
  EXPECT_NE(marker().find("FakeImpl::next() bad slot"), std::string::npos);
}

}  // namespace
}  // namespace FrontEndTest
