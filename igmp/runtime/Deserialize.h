// Qel::deserializeAttr for the network and IGMP value types the model reads
// from text (Velto::IpAddr, Velto::IntfId, ::Gmp::Igmp::IgmpVersion): the
// instances are compiled into the model once (Deserialize.cpp).
#pragma once

#include "Gmp/IgmpTypes.h"
#include "Qel/Text.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace Qel {

extern template Velto::IpAddr deserializeAttr<Velto::IpAddr>(StrIter&, StrIter const&, char const*);
extern template Velto::IntfId deserializeAttr<Velto::IntfId>(StrIter&, StrIter const&, char const*);
extern template ::Gmp::Igmp::IgmpVersion deserializeAttr<::Gmp::Igmp::IgmpVersion>(StrIter&, StrIter const&,
                                                                               char const*);

}  // namespace Qel
