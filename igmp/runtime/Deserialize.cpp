/*
 * Instantiates the text readers for three value types here, so units that see the header's extern
 * declarations link to these.
 */
#include "igmp/runtime/Deserialize.h"

namespace Qel {

template Velto::IpAddr deserializeAttr<Velto::IpAddr>(StrIter&, StrIter const&, char const*);
template Velto::IntfId deserializeAttr<Velto::IntfId>(StrIter&, StrIter const&, char const*);
template ::Gmp::Igmp::IgmpVersion deserializeAttr<::Gmp::Igmp::IgmpVersion>(StrIter&, StrIter const&, char const*);

}  // namespace Qel
