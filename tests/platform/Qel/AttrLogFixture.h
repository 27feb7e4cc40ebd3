// Two small entity types with hand-written attribute-log adapters, for the
// attribute-log tests: the root AttrLogTest::Box, with scalars of every kind
// and a keyed collection of AttrLogTest::Item entities, and the member Item.
//
// The adapters follow the pattern of the generated ones, step for step: the
// send gates (mute, no echo, output rule, read-only proxy, room, flow-out
// mode), dirty bits and dirty keys in a flow-out of their own, the resumable
// walk with a bookmarked collection pass bracketed by transaction markers,
// member announcements through child adapters, orphan records, incoming
// changes applied through the setters under the active mark, and the
// mark-and-sweep of transactions. Their shared part (TestSa) is table-driven
// where a generated adapter repeats itself per attribute.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Qel/Demuxer.h"
#include "Qel/Entity.h"
#include "Qel/FlowOut.h"
#include "Qel/NotifieeList.h"
#include "Qel/StreamAdapter.h"

namespace AttrLogTest {

using Qel::AttributeId;
using Qel::Ptr;
using Qel::String;
namespace Log = Qel::NboAttrLog;
using Flags = Qel::PtrInterface::NotifieeConst::Qel_BitSet;

enum Level : uint32_t { levelLow = 0, levelMid = 1, levelHigh = 2 };
extern Qel::QelType const levelType;

// Typed registration of an entity's notifiees.
template <typename T>
class TypedNotifiee : public Qel::Entity::NotifieeConst {
 public:
  ~TypedNotifiee() override { qelNotifieeLeave(); }
  void isRegisteredNotifieeIs(bool registered) override { qelRegisteredIs(registered); }
  void notifierIs(Ptr<Qel::PtrInterface const> const& notifier) override {
    qelNotifierMoveTo(dynamic_cast<T const*>(notifier.ptr()));
  }
  T const* notifier() const { return static_cast<T const*>(qelNotifier()); }
};

class Item : public Qel::Entity {
 public:
  class NotifieeConst : public TypedNotifiee<Item> {
   public:
    virtual void onOn() {}
    virtual void onWeight() {}
    virtual void onTag() {}
  };
  class QelNboAttrLogSa;
  static constexpr AttributeId idAttr = 258, onAttr = 259, weightAttr = 260, tagAttr = 261;

  explicit Item(uint32_t id) : id_(id) {}
  ~Item() override;
  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  Qel::QelType const* fwkType() const override { return &_qelType; }
  bool qelHasAttrLogInterface() const override { return true; }
  Ptr<Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaIs(Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                                      Qel::PtrInterface* owner) override;

  uint32_t id() const { return id_; }
  bool on() const { return on_; }
  void onIs(bool value);
  uint32_t weight() const { return weight_; }
  void weightIs(uint32_t value);
  String const& tag() const { return tag_; }
  void tagIs(String const& value);

  static Qel::QelType const _qelType;

 private:
  template <typename Fn>
  void notify(Fn fn) {
    notifiees_.doVisitAs<NotifieeConst>(fn);
  }
  uint32_t id_;
  bool on_ = false;
  uint32_t weight_ = 0;
  String tag_;
  mutable Qel::NotifieeList notifiees_;
};

class Box : public Qel::Entity {
 public:
  class NotifieeConst : public TypedNotifiee<Box> {
   public:
    virtual void onCount() {}
    virtual void onLevel() {}
    virtual void onRatio() {}
    virtual void onLabel() {}
    virtual void onItem(uint32_t) {}
  };
  class QelNboAttrLogSa;
  static constexpr AttributeId countAttr = 258, levelAttr = 259, ratioAttr = 260, labelAttr = 261, itemAttr = 262;

  explicit Box(Qel::Name name) : name_(std::move(name)) {}
  ~Box() override;
  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  Qel::QelType const* fwkType() const override { return &_qelType; }
  Qel::Name name() const override { return name_; }
  bool qelHasAttrLogInterface() const override { return true; }
  Ptr<Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaIs(Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                                      Qel::PtrInterface* owner) override;

  uint32_t count() const { return count_; }
  void countIs(uint32_t value);
  Level level() const { return level_; }
  void levelIs(Level value);
  double ratio() const { return ratio_; }
  void ratioIs(double value);
  String const& label() const { return label_; }
  void labelIs(String const& value);

  Ptr<Item> item(uint32_t key) const;
  // Get or create.
  Ptr<Item> itemIs(uint32_t key);
  Ptr<Item> itemDel(uint32_t key);
  std::map<uint32_t, Ptr<Item>> const& items() const { return items_; }
  uint32_t itemVersion() const { return version_; }

  static Qel::QelType const _qelType;

 private:
  template <typename Fn>
  void notify(Fn fn) {
    notifiees_.doVisitAs<NotifieeConst>(fn);
  }
  Qel::Name name_;
  uint32_t count_ = 0;
  Level level_ = levelLow;
  double ratio_ = 0;
  String label_;
  std::map<uint32_t, Ptr<Item>> items_;
  uint32_t version_ = 1;
  mutable Qel::NotifieeList notifiees_;
};

// The text of every value of a box and its items, for comparing replicas.
std::string digest(Box const& box);

// ---- adapters ----

class TestSa : public Qel::Entity::QelNboAttrLogSa {
 public:
  struct Scalar {
    AttributeId id;
    uint32_t bit;
    char const* name;
    uint8_t variableSize;
    uint32_t fixedSize;
  };

  // The adapters' own flow-out: one dirty bit per scalar, a has-synced bit
  // for the collection, the dirty keys of the collection.
  class FlowOut : public Log::FlowOut {
   public:
    FlowOut(Ptr<Log::Out> const& out, Ptr<Qel::StreamAdapter> const& adapter, Qel::ConnectDesc const& desc,
            bool flag, AttributeId start, TestSa const& owner);
    bool hasDirtyAttributes() const override;

    uint32_t dirty = 0;
    std::set<uint32_t> dirtyKeys;
    // Dirty keys whose member was removed while the removal could not go:
    // owed before any new member under the key.
    std::set<uint32_t> removedKeys;

   private:
    uint32_t scalarMask_ = 0;
    uint32_t syncedBit_ = 0;
  };

  TestSa(Flags const& flags, unsigned int word, Ptr<Log::Out> const& out, Qel::PtrInterface* owner);
  ~TestSa() override;

  void notifierIs(Ptr<Qel::PtrInterface const> const& notifier) override;
  AttributeId handleAttrFlowOut(AttributeId resume) override;
  Ptr<Log::FlowOut> flowOutIs(Ptr<Log::Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                              AttributeId start) override;
  Ptr<FlowOut> testFlowOut() const;

  // The send path of one scalar change.
  void sendScalar(AttributeId id);

  virtual std::vector<Scalar> const& scalars() const = 0;
  virtual AttributeId collectionAttr() const { return 0; }
  virtual uint32_t syncedBit() const { return 0; }

  uint64_t sends() const { return sends_; }

 protected:
  virtual void writeValue(Ptr<Log::Out> const& out, AttributeId id) = 0;
  virtual bool serializeColl() { return true; }
  // Constructor steps after the runtime base: the notifiee adapter, the
  // weak hold, the binding, the transaction step.
  void bindEntity(Ptr<Qel::Entity> const& entity, Ptr<Qel::PtrInterface::NotifieeConst> notifieeAdapter);
  virtual void notifieeReactorDel() = 0;
  Scalar const* scalar(AttributeId id) const;
  // The output the send paths may use: null when a gate closes (the active
  // mark closes it unless `ignoreMark`).
  Ptr<Log::Out> outputForSend(bool ignoreMark = false) const;
  Flags childFlags() const {
    return Flags(qelFlags().value() & inheritedFlagsMask() & Flags::notificationBitMask());
  }
  Ptr<FlowOut> deferredFlowOut(AttributeId id);
  // The orphan record: the type, the identity (written by `identity`), the
  // entity id; then the adapter starts streaming.
  void writeOrphan(Qel::TypeId const& type, std::function<void(Ptr<Log::Out> const&)> const& identity);
  // The input of handleAttrDeserialization: `in` on the handler path; on
  // the applying path the connection's, after the guards (active mark,
  // read-only peer), with the active mark held by `anchor`.
  Ptr<Log::In> deserializationInput(AttributeId attrId, Ptr<Log::In> const& in, IsActiveAnchor& anchor);

  Ptr<Qel::PtrInterface::NotifieeConst> notifieeAdapter_;
  uint64_t sends_ = 0;
};

class Item::QelNboAttrLogSa : public TestSa {
 public:
  QelNboAttrLogSa(Flags const& flags, Ptr<Item> const& item, unsigned int word, Ptr<Log::Out> const& out,
                  Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;
  static Ptr<QelNboAttrLogSa> make(Flags const& flags, Ptr<Item> const& item, unsigned int word,
                                   Ptr<Log::Out> const& out, Qel::PtrInterface* owner);

  Item* item() const { return static_cast<Item*>(const_cast<Qel::Entity*>(qelNotifierEntity())); }
  std::vector<Scalar> const& scalars() const override;
  void doSerializeOrphan() override;
  void handleAttrDeserialization(AttributeId attrId, DeserializationOptions options, unsigned int n,
                                 Ptr<Log::In> const& in) override;
  void doNotification(AttributeId attrId, void* key) override;

 protected:
  void writeValue(Ptr<Log::Out> const& out, AttributeId id) override;
  void notifieeReactorDel() override;
};

class Box::QelNboAttrLogSa : public TestSa {
 public:
  QelNboAttrLogSa(Flags const& flags, Ptr<Box> const& box, unsigned int word, Ptr<Log::Out> const& out,
                  Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  Box* box() const { return static_cast<Box*>(const_cast<Qel::Entity*>(qelNotifierEntity())); }
  std::vector<Scalar> const& scalars() const override;
  AttributeId collectionAttr() const override { return itemAttr; }
  uint32_t syncedBit() const override { return 0x20; }

  void onItem(uint32_t key);
  void qelHandleItemSerializeSing(uint32_t key, Ptr<Item> const& member);
  Ptr<Item::QelNboAttrLogSa> itemNboAttrLogAdapterIs(Flags const& flags, Ptr<Item> const& member, unsigned int word,
                                                     Ptr<Log::Out> const& out, Qel::PtrInterface* owner);
  Ptr<Item::QelNboAttrLogSa> itemNboAttrLogAdapterDel(Ptr<Item> const& member, Ptr<Log::Out> const& out);

  void freeResyncState(Ptr<Log::FlowOut> const& flowOut) override;
  void doSerializeOrphan() override;
  void handleAttrDeserialization(AttributeId attrId, DeserializationOptions options, unsigned int n,
                                 Ptr<Log::In> const& in) override;
  void handleAttrTransaction(AttributeId attrId, AttrTransactionType type, unsigned int n) override;
  void doNotification(AttributeId attrId, void* key) override;
  void doRemountSelf(Ptr<Log::Out> const& out) override;
  void syncModeIs(SyncMode mode) override;

 protected:
  void writeValue(Ptr<Log::Out> const& out, AttributeId id) override;
  bool serializeColl() override;
  void notifieeReactorDel() override;

 private:
  void sendMember(Ptr<Log::Out> const& out, uint32_t key, Ptr<Item> const& member);
  void sweep(AttrTransactionType type);
};

// Registers the test types (once).
void registerTypes();

}  // namespace AttrLogTest
