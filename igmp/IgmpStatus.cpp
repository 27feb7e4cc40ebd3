#include "igmp/IgmpStatus.h"

#include <ostream>

#include "Qel/Text.h"
#include "igmp/runtime/Deserialize.h"

namespace Igmp::Quipu {

// ---- GroupIntfKey ----

GroupIntfKey::GroupIntfKey(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end) {
  Qel::needString(it, end, "Value('Igmp::Quipu::GroupIntfKey', ** {");
  Qel::needString(it, end, "'grp': ");
  grp_ = Qel::deserializeAttr<Velto::IpAddr>(it, end, "grp");
  Qel::needString(it, end, ", 'intfId': ");
  intfId_ = Qel::deserializeAttr<Velto::IntfId>(it, end, "intfId");
  Qel::needString(it, end, "})");
}

Qel::String valueToStrep(GroupIntfKey const& key) {
  Qel::String const grp = Velto::valueToStrep(key.grp());
  Qel::String const intfId = Velto::valueToStrep(key.intfId());
  return Qel::format("Value('Igmp::Quipu::GroupIntfKey', ** {'grp': %s, 'intfId': %s})", grp.charPtr(),
                     intfId.charPtr());
}

GroupIntfKey sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, GroupIntfKey*) {
  return GroupIntfKey(it, end);
}

std::ostream& operator<<(std::ostream& os, GroupIntfKey const& key) { return os << valueToStrep(key); }

std::ostream& operator<<(std::ostream& os, GroupIntfKey const* key) {
  return os << "(" << key->grp() << ", " << key->intfId() << ")";
}

// ---- SrcGrpIntfKey ----

SrcGrpIntfKey::SrcGrpIntfKey(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end) {
  Qel::needString(it, end, "Value('Igmp::Quipu::SrcGrpIntfKey', ** {");
  Qel::needString(it, end, "'src': ");
  src_ = Qel::deserializeAttr<Velto::IpAddr>(it, end, "src");
  Qel::needString(it, end, ", 'grp': ");
  grp_ = Qel::deserializeAttr<Velto::IpAddr>(it, end, "grp");
  Qel::needString(it, end, ", 'intfId': ");
  intfId_ = Qel::deserializeAttr<Velto::IntfId>(it, end, "intfId");
  Qel::needString(it, end, "})");
}

Qel::String valueToStrep(SrcGrpIntfKey const& key) {
  Qel::String const src = Velto::valueToStrep(key.src());
  Qel::String const grp = Velto::valueToStrep(key.grp());
  Qel::String const intfId = Velto::valueToStrep(key.intfId());
  return Qel::format("Value('Igmp::Quipu::SrcGrpIntfKey', ** {'src': %s, 'grp': %s, 'intfId': %s})", src.charPtr(),
                     grp.charPtr(), intfId.charPtr());
}

SrcGrpIntfKey sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                              SrcGrpIntfKey*) {
  return SrcGrpIntfKey(it, end);
}

std::ostream& operator<<(std::ostream& os, SrcGrpIntfKey const& key) { return os << valueToStrep(key); }

std::ostream& operator<<(std::ostream& os, SrcGrpIntfKey const* key) {
  return os << "(" << key->src() << ", " << key->grp() << ", " << key->intfId() << ")";
}

}  // namespace Igmp::Quipu
