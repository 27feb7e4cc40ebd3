// A shadow store of either kind over the files of a real table writer in
// this process, read through a real plain reader, for the tests of
// delivery and queries. The writer changes the shared table without the
// store hearing of it; a test then delivers the slots it wants, as the
// queue reader or the resynchroniser would, and looks at what the store
// made of them and at the callbacks it called.
//
//  - FakeQueue: the queue reader as a delivery sees it, whose answer to
//    "is the notification being delivered still live?" the test sets;
//  - Events: the four callbacks of the active Notify set, recorded as text
//    ("value 7:2" for key 7 at generation 2, "key 7", "removed 7"), with a
//    hook that runs inside each callback;
//  - StoreFixture<Kind>: writer, reader, queue, front end and store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Quipu/KeyShadowStore.h"
#include "Quipu/ShadowStore.h"
#include "ShadowFixture.h"
#include "../reader/ReaderFixture.h"

namespace DeliveryTest {

using ReaderTest::handler;
using ReaderTest::record;
using SlotTest::CheckOps;
using SlotTest::IdKey;
using SlotTest::SelfCheckRecord;
using Map = ShadowTest::TestMap<IdKey, SelfCheckRecord>;
using Notify = Quipu::Notify<IdKey, SelfCheckRecord>;
constexpr unsigned long long SYNC = Quipu::ShadowStoreBase<IdKey, SelfCheckRecord>::SYNC_SEQUENCE;

struct FakeQueue {
  bool live = true;
  int asked = 0;
  bool validateNotif() {
    ++asked;
    return live;
  }
};

using ValueStore = Quipu::ShadowStore<IdKey, SelfCheckRecord, Quipu::ValueShadowSlot<IdKey, SelfCheckRecord, CheckOps, Map>,
                                      CheckOps, Quipu::ValueShadowCache<IdKey, SelfCheckRecord, CheckOps>, Map,
                                      ReaderTest::Reader, FakeQueue>;
using KeyStore = Quipu::KeyShadowStore<IdKey, SelfCheckRecord, CheckOps, Map, ReaderTest::Reader, FakeQueue>;

inline std::string text(SelfCheckRecord const& r) { return std::to_string(r.key().id) + ":" + std::to_string(r.generation); }

struct Events {
  std::vector<std::string> seen;
  // Runs inside every callback, after it was recorded.
  std::function<void()> during;

  void install(Map& map) {
    auto note = [this](std::string line) {
      seen.push_back(std::move(line));
      if (auto hook = during) hook();
    };
    map.active = Notify([note] { note("collection"); },
                        [note](SelfCheckRecord const& v) { note("value " + text(v)); },
                        [note](IdKey const& k) { note("key " + std::to_string(k.id)); },
                        [note](IdKey const& k) { note("removed " + std::to_string(k.id)); });
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }
};

using Lines = std::vector<std::string>;

template <typename Store>
struct StoreFixture : ReaderTest::ReaderFixture {
  static constexpr bool VALUES = Store::SlotType::holdsValue;

  std::unique_ptr<ReaderTest::Writer> writer;
  std::unique_ptr<ReaderTest::Reader> reader;
  FakeQueue queue;
  Map map;
  Events events;
  std::unique_ptr<Store> store;

  void SetUp() override {
    ReaderFixture::SetUp();
    writer = makeWriter();
    reader = makeReader();
    ASSERT_TRUE(reader->initialize());
    store = makeStore();
    ASSERT_TRUE(store->initialize());
    events.install(map);
  }
  void TearDown() override {
    handler().levelMaskIs(levelMask);
    store.reset();
    reader.reset();
    if (writer) writer->cleanup();  // a case that sets up again starts from an empty table
    writer.reset();
    ReaderFixture::TearDown();
  }

  std::unique_ptr<Store> makeStore(bool notifyFlush = true) {
    if constexpr (VALUES) {
      return std::make_unique<Store>(handler(), reader.get(), &queue, &map, notifyFlush);
    } else {
      return std::make_unique<Store>(handler(), reader.get(), &queue, &map, notifyFlush, *root);
    }
  }

  Quipu::ReaderCounters& stats() { return reader->counters(); }

  // The writer's changes; each gives the slot it touched.
  uint32_t put(uint32_t id, uint32_t gen) {
    writer->write(record(id, gen), true);
    return slotOf(*writer, IdKey{id});
  }
  uint32_t drop(uint32_t id) {
    uint32_t const slot = slotOf(*writer, IdKey{id});
    writer->remove(IdKey{id}, nullptr);
    return slot;
  }

  // A live delivery (the writer's sequence now) and a synchronisation one.
  bool deliver(uint32_t slot) { return store->doSlot(slot, writer->sequence(), false); }
  bool sync(uint32_t slot, bool compare = false) { return store->doSlot(slot, SYNC, compare); }
  // put or drop followed by its live delivery.
  void apply(uint32_t id, uint32_t gen) { ASSERT_TRUE(deliver(put(id, gen))); }
  void applyDrop(uint32_t id) { ASSERT_TRUE(deliver(drop(id))); }

  // A case of a table of cases: starts again from an empty table, puts and
  // delivers each key at generation 1, forgets the callbacks that made, and
  // gives the first key's slot.
  uint32_t restartWith(std::initializer_list<uint32_t> ids) {
    TearDown();
    SetUp();
    uint32_t first = ~0u;
    for (uint32_t id : ids) {
      uint32_t const slot = put(id, 1);
      EXPECT_TRUE(deliver(slot));
      if (first == ~0u) first = slot;
    }
    events.take();
    return first;
  }
  // Frees key 1's slot and, with `rekey`, gives it to key 2 (the freed slot
  // heads the writer's free list).
  void emptyOrRekey(uint32_t slot, bool rekey) {
    ASSERT_EQ(drop(1), slot);
    if (rekey) {
      ASSERT_EQ(put(2, 1), slot);
    }
  }

  // What lookup answers: "" when not found, else "id:generation".
  std::string find(uint32_t id, void* out = nullptr) {
    bool found = false;
    SelfCheckRecord const& v = store->lookup(IdKey{id}, found, out);
    if (!found) {
      EXPECT_EQ(v, reader->defaultValue()) << "a key not found reads as the default record";
      return "";
    }
    EXPECT_TRUE(v.consistent()) << text(v);
    return text(v);
  }
  // The walk by first and next, as "id:generation" in walk order.
  Lines walk() {
    Lines out;
    SelfCheckRecord v;
    Quipu::IterHint hint;
    for (bool more = store->first(0, v, hint); more; more = store->next(v.key(), v, hint)) {
      out.push_back(text(v));
      if (out.size() > 100000) break;
    }
    return out;
  }
  // The private slot `slot`'s key, and whether it is in use.
  IdKey privateKey(uint32_t slot) const { return store->slots()[slot].slotKey(); }
  bool inUse(uint32_t slot) const { return slot < store->numSlots() && store->slots()[slot].inUse(); }
};

using Kinds = ::testing::Types<ValueStore, KeyStore>;

struct KindNames {
  template <typename T>
  static std::string GetName(int) {
    return T::SlotType::holdsValue ? "values" : "keys";
  }
};

// The change callback each kind calls for a new or re-delivered record.
template <typename Store>
std::string changed(uint32_t id, uint32_t gen) {
  if constexpr (Store::SlotType::holdsValue) {
    return "value " + std::to_string(id) + ":" + std::to_string(gen);
  } else {
    return "key " + std::to_string(id);
  }
}
inline std::string removed(uint32_t id) { return "removed " + std::to_string(id); }

}  // namespace DeliveryTest
