// Gmp::Igmp::QuerierConfig: the querier settings of one IGMP interface, an
// entity made from a name and owned by the interface's configuration
// (Routing::Igmp::IntfConfig.gmpQuerierConfig).
//
// Attributes (ids from 258, all settable and streamed): version
// (IgmpVersion, 3), queryInterval (seconds, 125), maxQueryResponseTime
// (seconds, 10), lastMemberQueryCount (2), lastMemberQueryInterval (seconds,
// 1), startupQueryCount (2). Setters store and notify only on change (a NaN
// always counts as a change).
//
// Attribute log: the adapter QuerierConfig::QelNboAttrLogSa (on Qel::AttrLogSa,
// the base the model's adapters share) writes every change as one message of
// the same form as the model's scalars (the enumeration with variableSize 1
// and its number as an int, the seconds as doubles, the counts as U32s with
// fixedSize 4), or owes it in its flow-out when the log has no room, and
// applies the peer's changes through the setters without echo. Its parent's
// adapter announces it by name; streamed alone it announces itself with an
// orphan record (type name, name, entity id), from which the descriptor's
// newEntityForAttrLog hook makes it again.
//
// Reflection: the descriptor's hooks make the entity from its name, read
// and write every attribute and make its generic notifiee.
//
// Thread safety: an entity belongs to the thread that runs its notifications.
#pragma once

#include <cstdint>

#include "Gmp/IgmpTypes.h"
#include "Qel/AttrLogSa.h"
#include "Qel/Entity.h"
#include "Qel/NotifieeList.h"

namespace Gmp::Igmp {

class QuerierConfig : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    versionAttrId = 258,
    queryIntervalAttrId = 259,
    maxQueryResponseTimeAttrId = 260,
    lastMemberQueryCountAttrId = 261,
    lastMemberQueryIntervalAttrId = 262,
    startupQueryCountAttrId = 263,
  };

  class NotifieeConst : public Qel::Entity::NotifieeConst {
   public:
    using NotifierType = QuerierConfig;
    ~NotifieeConst() override;
    void isRegisteredNotifieeIs(bool registered) override;
    void notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) override;
    QuerierConfig const* notifier() const { return static_cast<QuerierConfig const*>(qelNotifier()); }

    virtual void onVersion() {}
    virtual void onQueryInterval() {}
    virtual void onMaxQueryResponseTime() {}
    virtual void onLastMemberQueryCount() {}
    virtual void onLastMemberQueryInterval() {}
    virtual void onStartupQueryCount() {}
  };
  class Notifiee : public NotifieeConst {};
  class QelNboAttrLogSa;

  explicit QuerierConfig(Qel::Name name);
  ~QuerierConfig() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  void zeroReferencesIs(bool zero) override;
  Qel::QelType const* fwkType() const override { return &_qelType; }
  Qel::Name name() const override { return name_; }
  void nameIsFromBackup(Qel::Name const& name) override { name_ = name; }
  bool qelHasAttrLogInterface() const override { return true; }
  // The entity's adapter for `out` (made when there is none; "null
  // ValidPtr" for a null log), and its removal.
  Qel::Ptr<Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaIs(Qel::PtrInterface::NotifieeConst::Qel_BitSet flags,
                                                           unsigned int word, Qel::Ptr<Qel::NboAttrLog::Out> const& out,
                                                           Qel::PtrInterface* owner) override;
  Qel::Ptr<Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaDel(Qel::Ptr<Qel::NboAttrLog::Out const> const& out) override;

  IgmpVersion version() const { return version_; }
  void versionIs(IgmpVersion value);
  double queryInterval() const { return queryInterval_; }
  void queryIntervalIs(double value);
  double maxQueryResponseTime() const { return maxQueryResponseTime_; }
  void maxQueryResponseTimeIs(double value);
  uint32_t lastMemberQueryCount() const { return lastMemberQueryCount_; }
  void lastMemberQueryCountIs(uint32_t value);
  double lastMemberQueryInterval() const { return lastMemberQueryInterval_; }
  void lastMemberQueryIntervalIs(double value);
  uint32_t startupQueryCount() const { return startupQueryCount_; }
  void startupQueryCountIs(uint32_t value);

  static Qel::QelType const _qelType;

 private:
  Qel::Name name_;
  IgmpVersion version_ = igmpVersion3;
  double queryInterval_ = 125;
  double maxQueryResponseTime_ = 10;
  uint32_t lastMemberQueryCount_ = 2;
  double lastMemberQueryInterval_ = 1;
  uint32_t startupQueryCount_ = 2;
  mutable Qel::NotifieeList notifiees_;
};

class QuerierConfig::QelNboAttrLogSa : public Qel::AttrLogSa {
 public:
  // One dirty bit per attribute: 258 0x2 to 263 0x40.
  class FlowOut : public Qel::AttrLogSaFlowOut {
   public:
    FlowOut(Qel::Ptr<Out> const& out, Qel::Ptr<Qel::StreamAdapter> const& adapter, Qel::ConnectDesc const& desc,
            bool flag, Qel::AttributeId start);
    ~FlowOut() override;
  };
  class QelNboAttrLogSaAdapter_;

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<QuerierConfig> const& entity, unsigned int word,
                  Qel::Ptr<Out> const& out, Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  QuerierConfig* entity() const;
  Qel::Ptr<QuerierConfig> notifier() const { return Qel::Ptr<QuerierConfig>(entity()); }
  Qel::Entity const* qelNotifierEntity() const override { return entity(); }
  Qel::Entity* qelNotifierEntity() override { return entity(); }
  Qel::Ptr<FlowOut> flowOut() const;

  Qel::Ptr<Qel::NboAttrLog::FlowOut> flowOutIs(Qel::Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                               Qel::AttributeId start) override;
  // The orphan record: the type, the entity's name, the entity id.
  void doSerializeOrphan() override;
  void handleAttrDeserialization(Qel::AttributeId attrId, DeserializationOptions options, unsigned int n,
                                 Qel::Ptr<In> const& in) override;

  virtual void onVersion() { sendScalar(versionAttrId); }
  virtual void onQueryInterval() { sendScalar(queryIntervalAttrId); }
  virtual void onMaxQueryResponseTime() { sendScalar(maxQueryResponseTimeAttrId); }
  virtual void onLastMemberQueryCount() { sendScalar(lastMemberQueryCountAttrId); }
  virtual void onLastMemberQueryInterval() { sendScalar(lastMemberQueryIntervalAttrId); }
  virtual void onStartupQueryCount() { sendScalar(startupQueryCountAttrId); }

 protected:
  void writeScalar(Qel::Ptr<Out> const& out, Qel::AttributeId id) override;
};

}  // namespace Gmp::Igmp

// The reflective hooks of the descriptor.
namespace _qel_Gmp_Igmp_QuerierConfig {
// A QuerierConfig made from its one constructor argument, the name.
Qel::Ptr<Qel::GenericIf const> genericIfFromCtorArgs(Qel::QelType const* type, Qel::GenericIf::Args const& args,
                                                     bool flag);
// Codes 0 (read) and 1 (write) on the six attributes; other ids are not
// handled here.
Qel::Ptr<Qel::GenericIf const> genericIfAttributeOp(void* object, bool flag, Qel::GenericIf::AttributeOp const& op,
                                                    void* key, void* args, bool* notHandled);
// A notifiee that turns every notification into onRawAttribute(id).
Qel::Ptr<Qel::PtrInterface::NotifieeConst> genericIfNotifiee(Qel::GenericIf::NotifieeConst* observer);
}  // namespace _qel_Gmp_Igmp_QuerierConfig
