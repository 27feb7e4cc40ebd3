// Values the output-type tests build trees from, made from their texts.
#pragma once

#include "igmp/IgmpCapiModel.h"

namespace CapiValues {

inline Velto::IntfId intf(char const* name) { return Velto::IntfId(Qel::String(name)); }
inline Velto::IpAddr ip(char const* text) { return *Velto::IpAddr::parse(text); }
inline Velto::IpGenAddr gen(char const* text) { return *Velto::IpGenAddr::parse(text); }
inline IgmpCapiModel::GroupIntfKey key(char const* grp, char const* name) {
  return IgmpCapiModel::GroupIntfKey(ip(grp), intf(name));
}

}  // namespace CapiValues
