// The status entity through the runtime's reflective interface: its
// descriptor as the registry holds it, creation by name, every attribute
// operation on its tables and controls, opening a table through its
// control, walks over the four tables, and the generic notifiee.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Qel/AllocTrack.h"
#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "QelQuipu/CollectionControl.h"
#include "ReflectOutcome.h"
#include "StatusEntityFixture.h"

namespace StatusEntityTest {
namespace {

using Qel::GenericIf;
using Qel::QelType;
using Result = Qel::Ptr<GenericIf const>;

// The pointer goes in untyped, and the descriptor's FromVoidPointer is the one made for
// Qel::Entity, so the address must be that of the Entity base. A bare Status pointer would be
// right only if both addresses happened to agree.
Result reflect(Status* s) { return Status::_qelType.genericIf(static_cast<Qel::Entity*>(s)); }

struct Reflection : StatusFixture {};

// Pins the descriptor field by field. Registry and class must give the same object, hence the
// pointer comparison, and the attribute list is checked row by row against a table written out
// here.
TEST_F(Reflection, TheDescriptorAsTheRegistryHoldsIt) {
  QelType const* const t = Qel::typeNode("Igmp::Quipu::Status");
  ASSERT_EQ(t, &Status::_qelType);
  EXPECT_EQ(t->size, sizeof(Status));
  EXPECT_EQ(t->baseType, &Qel::Entity::_qelType);
  EXPECT_EQ(t->typeFlags, 0x2ffffu);
  ASSERT_NE(t->ctorArgs, nullptr);
  EXPECT_STREQ(t->ctorArgs[0].argName, "name");
  EXPECT_STREQ(t->ctorArgs[0].typeName, "Qel::Name");
  EXPECT_EQ(t->ctorArgCount(), 1u);
  EXPECT_TRUE(t->newEntityForDir && t->genericIfFromCtorArgs && t->genericIfAttributeOp && t->genericIfIterator &&
              t->genericIfIteratorKey && t->genericIfNotifiee);
  EXPECT_EQ(t->FromVoidPointer, &Qel::GenericIfImpl::GenericIfPtrInterface<Qel::Entity>::FromPtrInterface);
  EXPECT_EQ(t->FromStrRep, &Qel::GenericIfImpl::GenericIfPtrInterface<Qel::Entity>::FromStrRep);
  EXPECT_FALSE(t->newEntityForAttrLog || t->childAttrLogIs) << "not on the attribute log";

  // One expected row of the descriptor's attribute list. A null keyName means that no key name is
  // expected; EXPECT_STREQ accepts two null pointers as equal.
  struct Attr {
    char const* name;
    uint32_t id;
    char const* valueType;
    char const* keyName;
    uint32_t flags;
  };
  // One flag word serves all four tables and another all four controls, so those rows differ only
  // in name, id and value type.
  constexpr uint32_t table = 0xb80102ff, control = 0x101000ff;
  // Rows stand in the descriptor's own order, because the loop compares by position; that order is
  // not by id (141 comes before 138). From 258 on, each table is followed by its control with the
  // next id, as in 258 groupRecord and 259 groupRecordControl.
  std::vector<Attr> const attrs = {
      {"name", 130, "Qel::Name", nullptr, 0x180002ff},
      {"fullName", 141, "Qel::Name", nullptr, 0x100000ff},
      {"parent", 138, "Qel::Entity", nullptr, 0x382002ff},
      {"parentAttrName", 139, "Qel::String", nullptr, 0x100000ff},
      {"entity", 143, "Qel::Entity", nullptr, 0x102100ff},
      {"groupRecord", 258, "Igmp::Quipu::GroupRecord", "key", table},
      {"groupRecordControl", 259, "QelQuipu::CollectionControl", nullptr, control},
      {"sourceRecord", 260, "Igmp::Quipu::SourceRecord", "key", table},
      {"sourceRecordControl", 261, "QelQuipu::CollectionControl", nullptr, control},
      {"querierStatisticsRecord", 262, "Igmp::Quipu::QuerierStatisticsRecord", "key", table},
      {"querierStatisticsRecordControl", 263, "QelQuipu::CollectionControl", nullptr, control},
      {"packetStatisticsRecord", 264, "Igmp::Quipu::IgmpPacketStatisticsRecord", "key", table},
      {"packetStatisticsRecordControl", 265, "QelQuipu::CollectionControl", nullptr, control},
  };
  // Must be an ASSERT: the loop below indexes the descriptor's array by the length of the expected
  // list, and a shorter array would be read past its end.
  ASSERT_EQ(t->attrCount, attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    // A reference, not a copy, since the lookups below are compared with this element's address.
    Qel::QelAttr const& a = t->attrs[i];
    SCOPED_TRACE(attrs[i].name);
    EXPECT_STREQ(a.name, attrs[i].name);
    EXPECT_EQ(a.id, attrs[i].id);
    // The inherited attributes too are listed with Status as their owner, not Qel::Entity.
    EXPECT_EQ(a.ownerType, t);
    EXPECT_STREQ(a.valueType->name, attrs[i].valueType);
    EXPECT_EQ(t->attr(a.name), &a) << "found by name";
    EXPECT_EQ(t->attr(a.id), &a) << "and by id";
    EXPECT_EQ(a.attrFlags, attrs[i].flags);
    // The first five rows, ids 130 to 143, are the inherited attributes; the remaining checks
    // apply to the tables and controls alone.
    if (a.id < 258) continue;
    EXPECT_EQ(Qel::typeNode(a.valueType->name), a.valueType) << "the value type is registered too";
    // Null even for the tables. The key's type has to be reached through the value type's "key"
    // attribute, as Observer does further down.
    EXPECT_EQ(a.keyType, nullptr);
    EXPECT_STREQ(a.keyName, attrs[i].keyName);
    EXPECT_EQ(a.ctorArgs, nullptr);
  }
}

TEST_F(Reflection, MadeByNameFromTheDirectoryHookAndFromConstructorArguments) {
  Qel::AllocTrackTypeInfo const& tracker = Qel::AllocTrackTypeInfo::of<Status>();
  // A baseline rather than an assumed zero, so that the checks below count just the entities made
  // in this test.
  int64_t const live = tracker.live();
  {
    Qel::Ptr<Qel::Entity> const e = Status::_qelType.newEntityForDir("quipuStatus", nullptr);
    // The hook returns the base type; the cast proves that a real Status was built behind it.
    ASSERT_NE(dynamic_cast<Status*>(e.ptr()), nullptr);
    EXPECT_EQ(e->name().stringValue(), "quipuStatus");
    Result const w = Status::_qelType.fromCtorArgs(args(Qel::Name("other")), true);
    EXPECT_TRUE(w->flag());
    EXPECT_EQ(w->type(), &Status::_qelType);
    EXPECT_EQ(w->strRep().stringValue(), "other");
    // Both entities are still held here, one by e and one by w. Leaving the block must release
    // both, which brings the count back to the baseline.
    EXPECT_EQ(tracker.live(), live + 2);
    // Its inherited attributes are the entity base's.
    EXPECT_EQ(outcome([&] { return w->attributeOp("name", GenericIf::opRead); }), "'other'");
  }
  EXPECT_EQ(tracker.live(), live);
}

TEST_F(Reflection, AttributeOperationsOnTablesAndControls) {
  Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
  Result const w = reflect(s.ptr());
  Qel::Ptr<Recorder> r = listen(s.ptr());
  GroupRecord const g = sampleGroup();
  GroupIntfKey gKey = g.key(), absent = gk("239.9.9.9", "Ethernet9");
  SourceRecord const src = sampleSource();
  QuerierStatisticsRecord const q = sampleQuerier();
  IgmpPacketStatisticsRecord const p = samplePackets();
  // The two ids differ (Vlan10 and Ethernet2), so pKey also serves below as a key that the querier
  // table does not have.
  Velto::IntfId qKey = q.key(), pKey = p.key();
  SrcGrpIntfKey sKey = src.key();
  // Operations take their arguments through non-const void pointers, so they get copies; the const
  // originals remain the source of the expected texts.
  GroupRecord gArg = g;
  SourceRecord sArg = src;
  QuerierStatisticsRecord qArg = q;
  IgmpPacketStatisticsRecord pArg = p;
  GenericIf::Args none;

  // One operation and the text it must produce. Judged by the rows below, code 0 reads the record
  // of a key, 2 removes it and returns it, 3 gives the number of entries and 5 tells whether the
  // key is present.
  struct Case {
    char const* attr;
    uint32_t code;
    void* key;
    void* args;
    std::string expected;
  };
  // Set through the interface: the entity's own set operation, notified.
  EXPECT_EQ(outcome([&] { return w->attributeOp("groupRecord", GenericIf::opWrite, nullptr, &gArg); }), "null");
  // A write passes no key: the record brings its own, as the keys in the notices below show.
  EXPECT_EQ(outcome([&] { return w->attributeOp("sourceRecord", GenericIf::opWrite, nullptr, &sArg); }), "null");
  EXPECT_EQ(outcome([&] { return w->attributeOp("querierStatisticsRecord", GenericIf::opWrite, nullptr, &qArg); }),
            "null");
  EXPECT_EQ(outcome([&] { return w->attributeOp("packetStatisticsRecord", GenericIf::opWrite, nullptr, &pArg); }),
            "null");
  // Taking the events also empties the recorder, so the check after the next table hears only what
  // that table's rows caused.
  EXPECT_EQ(r->take(), (Events{"group (239.1.2.3, Ethernet4)", "source (10.1.1.1, 239.1.1.1, Ethernet1)",
                               "querier Vlan10", "packet Ethernet2"}));

  // The rows run in order on one entity, so the removals must come last. Reading an absent key
  // gives the default record, so only code 5 tells "absent" from "present with default contents".
  // A read without a key is a type error.
  std::vector<Case> const reads = {
      {"groupRecord", 0, &gKey, nullptr, text(g)},
      {"groupRecord", 0, &absent, nullptr, text(GroupRecord())},
      {"groupRecord", 5, &gKey, nullptr, "True"},
      {"groupRecord", 5, &absent, nullptr, "False"},
      {"groupRecord", 3, nullptr, nullptr, "1"},
      {"groupRecord", 4, nullptr, nullptr, "0"},
      {"groupRecord", 8, nullptr, &none, "unsupported"},
      {"groupRecord", 0, nullptr, nullptr, "type error"},
      {"sourceRecord", 0, &sKey, nullptr, text(src)},
      {"sourceRecord", 3, nullptr, nullptr, "1"},
      {"querierStatisticsRecord", 0, &qKey, nullptr, text(q)},
      {"querierStatisticsRecord", 5, &pKey, nullptr, "False"},
      {"packetStatisticsRecord", 0, &pKey, nullptr, text(p)},
      {"packetStatisticsRecord", 4, nullptr, nullptr, "0"},
      {"groupRecordControl", 8, nullptr, &none, "QelQuipu::CollectionControl(" + dir.path() + "/quipuStatus/groupRecord)"},
      {"sourceRecordControl", 0, nullptr, nullptr, "unsupported"},
      {"packetStatisticsRecordControl", 1, nullptr, &none, "unsupported"},
      // Removal through the interface: the removed record, then the default.
      {"groupRecord", 2, &gKey, nullptr, text(g)},
      {"groupRecord", 2, &gKey, nullptr, text(GroupRecord())},
      {"querierStatisticsRecord", 2, &qKey, nullptr, text(q)},
      {"groupRecord", 3, nullptr, nullptr, "0"},
  };
  for (Case const& c : reads) {
    SCOPED_TRACE(std::string(c.attr) + " code " + std::to_string(c.code));
    EXPECT_EQ(outcome([&] { return w->attributeOp(c.attr, c.code, c.key, c.args); }), c.expected);
  }
  // The rows ask for three removals but cause two notices: the second removal of gKey finds
  // nothing and stays silent.
  EXPECT_EQ(r->take(), (Events{"group (239.1.2.3, Ethernet4)", "querier Vlan10"}));

  // Attributes of other types, the inherited ones among them, are not the
  // status hook's to answer.
  for (Qel::QelAttr const* a : {Status::_qelType.attr("name"), Status::_qelType.attr("fullName"),
                                GroupRecord::_qelType.attr("key")}) {
    // Starts false, so the check passes only if the hook itself sets it.
    bool notHandled = false;
    // The hook is called directly, past the interface around it. Through the interface a read of
    // "name" succeeds, as the creation test shows, so something other than this hook answers it.
    Result const got = Status::_qelType.genericIfAttributeOp(static_cast<Qel::Entity*>(s.ptr()), false,
                                                             GenericIf::AttributeOp{a, 0}, nullptr, nullptr,
                                                             &notHandled);
    EXPECT_TRUE(notHandled) << a->name;
    EXPECT_FALSE(got);
  }
}

TEST_F(Reflection, AControlOpensItsTableAndKeepsTheEntity) {
  Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
  GenericIf::Args none;
  // The call yields a handle, not the table's contents. Every later operation in this test that
  // goes through the handle acts on the entity's own sourceRecord table.
  Result const handle = reflect(s.ptr())->attributeOp("sourceRecordControl", GenericIf::opCall, nullptr, &none);
  ASSERT_EQ(handle->type(), &QelQuipu::CollectionControl::_qelType);
  // Compares addresses: the handle must refer to this very table, not to a copy.
  EXPECT_EQ(Qel::genericValue<QelQuipu::CollectionControl>(*handle).control(), &s->sourceRecord);
  EXPECT_EQ(outcome([&] { return handle->attributeOp("initialized", GenericIf::opRead); }), "False");

  // Opened as the shared writer, through the interface alone.
  GenericIf::Args const open = args(0u, false, 64u);
  EXPECT_EQ(outcome([&] { return handle->attributeOp("init", GenericIf::opCall, nullptr, const_cast<GenericIf::Args*>(&open)); }),
            "null");
  // Asked of the table itself, to show that the call through the handle reached it.
  EXPECT_TRUE(s->sourceRecord.initialized());
  EXPECT_EQ(outcome([&] { return handle->attributeOp("initialized", GenericIf::opRead); }), "True");
  // The 0 is the mode given as the first argument of the init call above.
  EXPECT_EQ(outcome([&] { return handle->attributeOp("mode", GenericIf::opRead); }), "0");
  EXPECT_EQ(outcome([&] { return handle->attributeOp("mountStatus", GenericIf::opRead); }), "1");
  s->sourceRecordIs(sampleSource());
  // An entity without a parent puts its tables directly under its own name; one with a parent
  // named "igmp" would have that name in front of quipuStatus.
  EXPECT_TRUE(std::ifstream(dir.path() + "/quipuStatus/sourceRecord/slots").good());

  // Opening again with another descriptor is the table's refusal.
  GenericIf::Args const reader = args(2u, false, 0u);
  std::string const refused = raised([&] {
    handle->attributeOp("init", GenericIf::opCall, nullptr, const_cast<GenericIf::Args*>(&reader));
  });
  // A search from the end limited to position 0 can match only at the start, so a result of 0
  // means "begins with". The rest of the message is left open.
  EXPECT_EQ(refused.rfind("Dovra::InvalidInitializeException: QuipuMap::init() name:quipuStatus/sourceRecord already "
                          "initialized",
                          0),
            0u)
      << refused;
  // Each control attribute answers one kind of operation here: init is called but not read,
  // mountStatus is read but not called.
  EXPECT_EQ(outcome([&] { return handle->attributeOp("init", GenericIf::opRead); }), "unsupported");
  EXPECT_EQ(outcome([&] { return handle->attributeOp("mountStatus", GenericIf::opCall, nullptr, &none); }),
            "unsupported");

  // The handle holds the entity: its table outlives the last other reference.
  Status* const raw = s.ptr();
  // From here on only the handle keeps the entity alive, so raw may be used just as long as the
  // handle exists.
  s = nullptr;
  EXPECT_EQ(outcome([&] { return handle->attributeOp("mode", GenericIf::opRead); }), "0");
  // Has to happen while the handle still holds the entity. The handle then reports the table as no
  // longer initialized.
  raw->sourceRecord.cleanupAndDetach();
  EXPECT_EQ(outcome([&] { return handle->attributeOp("initialized", GenericIf::opRead); }), "False");
  // A default handle controls nothing.
  QelQuipu::CollectionControl const nothing;
  EXPECT_EQ(outcome([&] { return Qel::genericIfOf(nothing)->attributeOp("initialized", GenericIf::opRead); }),
            "unsupported");
}

// Compares reflective walks with the tables' direct contents, first from the beginning, then from
// a given key, and last over attributes that cannot be walked.
TEST_F(Reflection, WalksOverEachTable) {
  Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
  Result const w = reflect(s.ptr());
  for (int i = 0; i < 3; ++i) {
    s->groupRecordIs(groupSample(i, i));
    s->sourceRecordIs(sourceSample(i, i));
    s->querierStatisticsRecordIs(querierSample(i, i));
    s->packetStatisticsRecordIs(packetSample(i, i));
  }
  // Every walk visits each entry once, in the table's walk order, giving the
  // record and its key.
  auto walkAll = [&](char const* attr) {
    std::vector<std::string> seen;
    for (Qel::GenericIfIteration it(*w, Status::_qelType.attr(attr)); it.nonnull(); it.inc()) {
      seen.push_back(it.key()->strRep().stringValue() + " -> " + it.obj()->strRep().stringValue());
      // Three entries are expected; the limit turns a walk that never ends into a failed
      // comparison instead of a hang.
      if (seen.size() > 10) break;
    }
    return seen;
  };
  // Neither list is sorted, so a walk with the right entries in the wrong order fails too.
  auto expected = [](auto const& table) {
    std::vector<std::string> out;
    for (auto const& v : StatusFixture::entries(table)) out.push_back(text(v.key()) + " -> " + text(v));
    return out;
  };
  EXPECT_EQ(walkAll("groupRecord"), expected(s->groupRecord));
  EXPECT_EQ(walkAll("sourceRecord"), expected(s->sourceRecord));
  // The querier and packet tables are keyed by a plain interface id, whose text comes from Velto's
  // own conversion; that is why their expected lists are built separately.
  auto idText = [](Velto::IntfId id) { return Velto::valueToStrep(id).stringValue(); };
  std::vector<std::string> q, p;
  for (auto const& v : StatusFixture::entries(s->querierStatisticsRecord)) q.push_back(idText(v.key()) + " -> " + text(v));
  for (auto const& v : StatusFixture::entries(s->packetStatisticsRecord)) p.push_back(idText(v.key()) + " -> " + text(v));
  EXPECT_EQ(walkAll("querierStatisticsRecord"), q);
  EXPECT_EQ(walkAll("packetStatisticsRecord"), p);
  // Without this, an empty walk compared with an empty expected list would pass unnoticed.
  EXPECT_EQ(walkAll("groupRecord").size(), 3u);

  // From a key: only that exact key.
  auto const order = StatusFixture::entries(s->groupRecord);
  // Taken from the table's walk order, not from the order of insertion. With three entries, a walk
  // from order[1] must give order[1], then order[2], then end.
  GroupIntfKey second = order[1].key();
  Qel::GenericIfIteration at(*w, Status::_qelType.attr("groupRecord"), &second);
  ASSERT_TRUE(at.nonnull());
  EXPECT_EQ(at.key()->strRep().stringValue(), text(second));
  at.inc();
  ASSERT_TRUE(at.nonnull());
  EXPECT_EQ(at.key()->strRep().stringValue(), text(order[2].key()));
  at.inc();
  EXPECT_FALSE(at.nonnull());
  // An absent key ends the walk at once, though later keys exist.
  s->groupRecordDel(second);
  // order[2] is still in the table, so a walk that slid on to the next key would be nonnull here.
  Qel::GenericIfIteration gone(*w, Status::_qelType.attr("groupRecord"), &second);
  // valid() tells whether the attribute can be walked at all, nonnull() whether the walk stands on
  // an entry. An ended walk is valid but null; one over a control is not even valid.
  EXPECT_TRUE(gone.valid());
  EXPECT_FALSE(gone.nonnull());
  EXPECT_EQ(gone.key()->strRep().stringValue(), text(GroupIntfKey())) << "an ended walk gives the default key";
  Velto::IntfId firstIntf = StatusFixture::entries(s->querierStatisticsRecord)[0].key();
  // The same start from a key, now with an interface id instead of a compound key.
  Qel::GenericIfIteration querier(*w, Status::_qelType.attr("querierStatisticsRecord"), &firstIntf);
  EXPECT_TRUE(querier.nonnull());

  // Nothing to walk over a control or another type's attribute.
  EXPECT_FALSE(Qel::GenericIfIteration(*w, Status::_qelType.attr("groupRecordControl")).valid());
  EXPECT_FALSE(Qel::GenericIfIteration(*w, Status::_qelType.attr("name")).valid());
}

// Logs onRawAttribute calls as "<id>" or "<id> <key text>".
class Observer : public GenericIf::NotifieeConst {
 public:
  std::vector<std::string> heard;
  // The form without a key reports a change of the whole collection, such as the bare "260"
  // expected below.
  void onRawAttribute(uint32_t id) override { heard.push_back(std::to_string(id)); }
  // The key arrives untyped, so its type is looked up from the id: 258 leads to groupRecord, then
  // to its value type GroupRecord, then to the type of that record's "key" attribute. This works
  // for table ids, whose value types have such an attribute.
  void onRawAttribute(uint32_t id, void const* key) override {
    Qel::QelAttr const* const a = Status::_qelType.attr(id);
    QelType const* const keyType = a->valueType->attr("key")->valueType;
    heard.push_back(std::to_string(id) + " " + keyType->genericIf(key)->strRep().stringValue());
  }
};

TEST_F(Reflection, TheGenericNotifieeForwardsEveryChange) {
  Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
  // Declared outside the block because the notifiee is given its bare address; it must outlive the
  // notifiee.
  Observer observer;
  Qel::AllocTrackTypeInfo const& tracker = Qel::AllocTrackTypeInfo::of<Qel::Entity::NotifieeConst>();
  int64_t const live = tracker.live();
  {
    // The hook returns the general notifiee type. It starts with no notifier and unregistered, and
    // both must be set before any change is made, or the events below would be missed.
    Qel::Ptr<Qel::PtrInterface::NotifieeConst> n = Status::_qelType.genericIfNotifiee(&observer);
    EXPECT_EQ(tracker.live(), live + 1);
    EXPECT_EQ(n->qelFlags().value(), 0x4000000u);
    EXPECT_EQ(n->qelNotifier(), nullptr);
    EXPECT_FALSE(n->isRegisteredNotifiee());
    n->notifierIs(Qel::Ptr<Qel::PtrInterface const>(s.ptr()));
    n->isRegisteredNotifieeIs(true);

    s->groupRecordIs(sampleGroup());
    s->sourceRecordDel(sampleSource().key());  // absent: nothing
    s->sourceRecordIs(sampleSource());
    s->querierStatisticsRecordIs(sampleQuerier());
    // The table is still empty, so this adds no event; the two 264 entries below come from the set
    // and the removal that follow.
    s->packetStatisticsRecordDelAll();
    s->packetStatisticsRecordIs(samplePackets());
    s->packetStatisticsRecordDel(samplePackets().key());
    s->groupRecordNotifyCollection();  // the immediate notice: reflective notifiees keep its empty default
    // onSourceRecord belongs to the status entity's own notifiee type, so the general pointer has
    // to be cast down to reach it.
    auto* typed = static_cast<Status::NotifieeConst*>(n.ptr());
    typed->onSourceRecord();  // the runtime's collection notice is forwarded
    // Sets and removals look alike to the observer: both arrive as the table's id and the key.
    // Only the last entry has no key, since it comes from the collection notice.
    EXPECT_EQ(observer.heard, (std::vector<std::string>{
                                  "258 " + text(sampleGroup().key()), "260 " + text(sampleSource().key()),
                                  "262 'Vlan10'", "264 'Ethernet2'", "264 'Ethernet2'", "260"}));
    s = nullptr;  // the notifiee holds the entity
    // Lets go of the entity that the notifiee alone was still holding.
    typed->notifierIs(Qel::Ptr<Qel::PtrInterface const>());
  }
  EXPECT_EQ(tracker.live(), live);

  // Without an observer nothing is forwarded.
  Qel::Ptr<Status> t = Igmp::Quipu::statusFactory("quiet");
  // Connected and registered just like the first one, so the change below does reach it; with a
  // null observer it must simply drop the notice.
  Qel::Ptr<Qel::PtrInterface::NotifieeConst> silent = Status::_qelType.genericIfNotifiee(nullptr);
  silent->notifierIs(Qel::Ptr<Qel::PtrInterface const>(t.ptr()));
  silent->isRegisteredNotifieeIs(true);
  t->groupRecordIs(sampleGroup());
  // Still the six events of the block above.
  EXPECT_EQ(observer.heard.size(), 6u);
}

}  // namespace
}  // namespace StatusEntityTest
