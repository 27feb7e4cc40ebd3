// The implementation interface's defaults, and the placeholder that serves a
// table with nothing real behind it.
#include <unistd.h>

#include "FrontEndFixture.h"
#include "Quipu/QuipuBaseDummy.h"
#include "Quipu/QuipuWriter.h"

namespace FrontEndTest {
namespace {

using Placeholder = Quipu::QuipuBaseDummy<TKey, TRecord, TOps>;

// Provides only what every implementation must; counts its destruction.
struct Bare : TBase {
  // `destroyed` may be null; otherwise it must outlive this object, since the destructor writes
  // through it. The base gets operations whose default record is (0, 42).
  explicit Bare(int* destroyed = nullptr) : TBase(TOps(TKey{0}, TRecord(0, 42))), destroyed_(destroyed) {}
  ~Bare() override {
    if (destroyed_) ++*destroyed_;
  }
  bool initialize() override { return true; }
  void detach() override {}
  // Only key 1 is found, and the result then points into this object. Any other key yields the
  // address of the default record, so the result is not null on a miss.
  TRecord const* lookup(TKey const& key, bool& found, void*) const override {
    found = key.id == 1;
    return found ? &one_ : &ops().defaultValue();
  }
  bool first(TRecord&, Quipu::IterHint&) const override { return false; }
  bool next(TKey const&, TRecord&, Quipu::IterHint&) const override { return false; }
  uint32_t members() const override { return 1; }
  uint32_t minSize() const override { return 1; }
  uint32_t maxSize() const override { return 1; }
  uint32_t capacity() const override { return 1; }
  QuipuType type() const override { return QuipuType::reader; }
  Quipu::RootPath rootPath() const override { return Quipu::RootPath(testHandler(), "bare", false); }
  std::string quipuName() const override { return "bare"; }
  int mountStatus() const override { return 1; }

  int* destroyed_;
  TRecord one_{1, 11};
};

// Calls on Bare the methods it does not override, so the answers come from the base class.
// raised() turns each outcome into text, with "no exception" for a call that returns normally.
TEST(QuipuBaseDefaults, RefusalsAndAnswersOfAnImplementationThatKeepsThem) {
  Bare b;
  TRecord v;
  struct Case {
    char const* what;
    // The calls capture the local table and record by reference, so they must run while both are
    // in scope.
    std::function<void()> call;
    std::string raised;
  };
  std::vector<Case> cases = {
      {"validate", [&] { b.validate(); }, "Dovra::NoPermissionException: validate to read-only Quipu table"},
      {"validateFiles", [&] { b.validateFiles(); },
       "Dovra::NoPermissionException: validateFiles to read-only Quipu table"},
      {"cleanup", [&] { b.cleanup(); }, "Dovra::NoPermissionException: cleanup to read-only Quipu table"},
      {"write", [&] { b.write(v, true); }, "Dovra::NoPermissionException: write to read-only Quipu table"},
      {"remove", [&] { b.remove(TKey{1}, v); }, "Dovra::NoPermissionException: remove to read-only Quipu table"},
      {"directWrite", [&] { b.directWrite(TKey{1}); }, "Dovra::NoPermissionException: write to read-only Quipu table"},
      {"directUpdate", [&] { b.directUpdate(TKey{1}); },
       "Dovra::NoPermissionException: write to read-only Quipu table"},
      {"directCommit", [&] { b.directCommit(); }, "Dovra::NoPermissionException: write to read-only Quipu table"},
      {"writerCounters", [&] { b.writerCounters(); },
       "Dovra::UnimplementedException: writerCounters() not implemented"},
      {"readerCounters", [&] { b.readerCounters(); },
       "Dovra::UnimplementedException: readerCounters() not implemented"},
      {"clientQuiesced", [&] { b.clientQuiesced("any"); },
       "Dovra::UnimplementedException: clientQuiesced() not implemented"},
      {"validateVersionAnchor", [&] { b.validateVersionAnchor(); },
       "Dovra::UnimplementedException: validateVersionAnchor() not implemented"},
      {"getCacheVersionAnchor", [&] { b.getCacheVersionAnchor(); },
       "Dovra::UnimplementedException: getCacheVersionAnchor() not implemented"},
      {"tuning setters do nothing", [&] {
         b.notifying(false);
         b.yieldTimeIs(1.0);
         b.sampleIs(1);
       },
       "no exception"},
  };
  for (auto const& c : cases) EXPECT_EQ(raised(c.call), c.raised) << c.what;
  try {
    b.write(v, false);
  } catch (Dovra::Exception const& e) {
    EXPECT_TRUE(e.flag());
  }
  EXPECT_EQ(b.sequence(), 0u);
  EXPECT_EQ(b.fenixId(), 0u);
  EXPECT_FALSE(b.quiesced());
  // Key 1 is a hit and key 2 a miss. The flags start out opposite, so directLookup() has to set f1
  // to true for key 1 and lookup() has to set f2 to false for key 2. The results are compared as
  // pointers: both calls must return the same record, not just an equal one.
  for (uint32_t id : {1u, 2u}) {
    bool f1 = false, f2 = true;
    EXPECT_EQ(b.directLookup(TKey{id}, f1, nullptr), b.lookup(TKey{id}, f2, nullptr));
    EXPECT_EQ(f1, f2);
  }
}

// The tests here change the level mask of the shared test handler, so the fixture saves it before
// each test and puts it back afterwards.
struct PlaceholderTest : FrontEnd {
  // The default record (0, 42) is what the placeholder must hand out wherever a reader finds
  // nothing.
  TOps ops{TKey{0}, TRecord(0, 42)};
  uint32_t mask = 0;
  void SetUp() override {
    FrontEnd::SetUp();
    mask = testHandler().levelMask();
  }
  void TearDown() override {
    testHandler().levelMaskIs(mask);
    FrontEnd::TearDown();
  }
};

TEST_F(PlaceholderTest, AnswersAsAnEmptyUnattachedReaderAndTracesEachCall) {
  // The null argument means that no implementation was replaced, so cleanup() and the validations
  // have nothing to pass on to.
  Placeholder p(testHandler(), table, ops, nullptr, false);
  Dovra::Platform::CaptureSink sink;
  testHandler().levelMaskIs(1u << 5);
  TRecord value(9, 9);
  // Values unlike any default, so that the later comparison shows that first() left the hint
  // alone.
  Quipu::IterHint hint{5, 6, 7};
  // Starts as true so that the false seen after lookup() must have been written by it.
  bool found = true;
  EXPECT_TRUE(p.initialize());
  p.detach();
  EXPECT_TRUE(p.validate());
  EXPECT_TRUE(p.validateFiles());
  p.cleanup();
  EXPECT_EQ(*p.lookup(TKey{1}, found, nullptr), TRecord(0, 42));
  EXPECT_FALSE(found);
  EXPECT_FALSE(p.first(value, hint));
  EXPECT_EQ(value, TRecord(0, 42));
  EXPECT_EQ(hint, (Quipu::IterHint{5, 6, 7}));
  // Set back to a value other than the default, or a next() that left the record untouched would
  // go unnoticed.
  value = TRecord(9, 9);
  EXPECT_FALSE(p.next(TKey{3}, value, hint));
  EXPECT_EQ(value, TRecord(0, 42));
  EXPECT_EQ(p.members() + p.minSize() + p.maxSize() + p.capacity(), 0u);
  EXPECT_EQ(p.type(), QuipuType::reader);
  EXPECT_EQ(p.readerCounters(), Quipu::ReaderCounters{});
  EXPECT_EQ(p.mountStatus(), 0);
  std::string const n = " " + table;
  // The fifteen calls above leave sixteen lines, because next() traces itself and then goes
  // through first(), which adds a line of its own.
  std::vector<std::string> const expected = {
      "QuipuBaseDummy::initialize()" + n, "QuipuBaseDummy::detach()" + n,   "QuipuBaseDummy::validate()" + n,
      "QuipuBaseDummy::validateFiles()" + n, "QuipuBaseDummy::cleanup()" + n, "QuipuBaseDummy::lookup()" + n,
      "QuipuBaseDummy::first()" + n,      "QuipuBaseDummy::next()" + n,     "QuipuBaseDummy::first()" + n,
      "QuipuBaseDummy::members()" + n,    "QuipuBaseDummy::minSize()" + n,  "QuipuBaseDummy::maxSize()" + n,
      "QuipuBaseDummy::capacity()" + n,   "QuipuBaseDummy::type()" + n,     "QuipuBaseDummy::readerCounters()" + n,
      "QuipuBaseDummy::mountStatus()" + n};
  // Compares the whole list, so a missing, additional or misplaced trace fails as well.
  EXPECT_EQ(sink.texts(5), expected);

  // Untraced answers and the interface's refusals.
  sink.clear();
  EXPECT_EQ(p.rootPath().path(), root());
  EXPECT_EQ(p.quipuName(), table);
  EXPECT_EQ(raised([&] { p.write(value, true); }), "Dovra::NoPermissionException: write to read-only Quipu table");
  EXPECT_EQ(raised([&] { p.remove(TKey{1}, value); }),
            "Dovra::NoPermissionException: remove to read-only Quipu table");
  EXPECT_EQ(raised([&] { p.clientQuiesced("r"); }), "Dovra::UnimplementedException: clientQuiesced() not implemented");
  EXPECT_EQ(p.fenixId(), 0u);
  EXPECT_FALSE(p.quiesced());
  // Level 5 is still on here, so the silence shows that these calls do not trace, not that tracing
  // was off.
  EXPECT_TRUE(sink.texts().empty());

  // With level 5 off the answers are the same and nothing is emitted.
  testHandler().levelMaskIs(0);
  EXPECT_FALSE(p.first(value, hint));
  EXPECT_EQ(p.type(), QuipuType::reader);
  EXPECT_TRUE(sink.texts().empty());
}

TEST_F(PlaceholderTest, OwnsTheImplementationItReplacedAndHandsItCleanup) {
  // Declared outside the inner block because the implementation increments it while that block is
  // being left.
  int destroyed = 0;
  {
    // A chain: placeholder over placeholder over an implementation.
    auto* inner = new Placeholder(testHandler(), table, ops, new Bare(&destroyed), false);
    Placeholder outer(testHandler(), table, ops, inner, false);
    EXPECT_EQ(outer.previous(), inner);
    // A reader's refusal of cleanup passes through both.
    EXPECT_EQ(raised([&] { outer.cleanup(); }), "Dovra::NoPermissionException: cleanup to read-only Quipu table");
    // The refusal travels up through both placeholders without releasing anything they own.
    EXPECT_EQ(destroyed, 0);
  }
  // Exactly 1: leaving the block destroyed the chain down to its end, and did so once.
  EXPECT_EQ(destroyed, 1);

  // A detached shared writer's files go through its placeholder's cleanup.
  Quipu::MapDescriptor md = descriptor(QuipuType::writer, false);
  auto* writer = new Quipu::QuipuWriter<TKey, TRecord, TOps>(testHandler(), table, ops, md);
  ASSERT_TRUE(writer->initialize());
  writer->write(TRecord(1, 1), true);
  writer->detach();
  // Detaching leaves the files in place. Checking that first makes their absence further down the
  // work of cleanup().
  ASSERT_EQ(::access((root() + "/slots").c_str(), F_OK), 0);
  // From here on the placeholder owns the detached writer and deletes it when the test ends.
  Placeholder p(testHandler(), table, ops, writer, false);
  // The placeholder passes the call to the writer it holds, and unlike a reader the writer carries
  // it out, removing both its slot and fenix files.
  p.cleanup();
  EXPECT_NE(::access((root() + "/slots").c_str(), F_OK), 0);
  EXPECT_NE(::access((root() + "/fenix").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace FrontEndTest
