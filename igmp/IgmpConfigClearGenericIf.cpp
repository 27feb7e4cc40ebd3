// Reflective hooks of Routing::Igmp::ClearConfigColl, ClearConfig,
// ClearStatusColl and ClearStatus.
#include "igmp/IgmpConfigClear.h"
#include "igmp/IgmpConfigGenericIf.h"
#include "igmp/IgmpConfigReflect.h"

namespace Routing::Igmp::reflect {
namespace {

// The first argument names the adapter type that the row tables and the hash-walk hooks below
// refer to; the last is the stem of the collection's methods.
IGMP_REFLECT_ENTITY_COLLECTION(VrfClearConfigColl, ClearConfigColl, ClearConfig, L3::VrfName, vrfClearConfig);
IGMP_REFLECT_ENTITY_COLLECTION(VrfClearStatusColl, ClearStatusColl, ClearStatus, L3::VrfName, vrfClearStatus);

}  // namespace
}  // namespace Routing::Igmp::reflect

namespace _qel_Routing_Igmp_ClearConfigColl {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

using E = ClearConfigColl;

// doInit takes no arguments and gives no result.
Result doInit(E& e, bool, Op const&, void*, void* args) {
  // The result is dropped because doInit() needs no arguments. It runs ahead of doInit(), so an
  // error raised here leaves the collection unchanged.
  Qel::GenericIfImpl::unwrapFunctionArgs(argsAt(args));
  e.doInit();
  return nullptr;
}

// Each row ties an attribute id to its kind of access and its handler. The hook macros below are
// passed neither the table nor the notifiee class, so the names kRows and GenericIfNotifiee_ must
// stay the same in each namespace.
Row<E> const kRows[] = {
    {E::vrfClearConfigAttrId, kCollection, &entityCollection<VrfClearConfigColl>},
    {E::doInitAttrId, kCall, &doInit},
};

// Turns typed callbacks into attribute ids. The keyed and the plain onVrfClearConfig overloads
// both report vrfClearConfigAttrId; only the keyed one also carries the VRF name.
class GenericIfNotifiee_ : public ForwardingNotifiee<E::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  IGMP_FORWARD_KEY(onVrfClearConfig, L3::VrfName, E::vrfClearConfigAttrId)
  IGMP_FORWARD(onVrfClearConfig, E::vrfClearConfigAttrId)
};

}  // namespace

IGMP_REFLECT_DIR_HOOK(E)
IGMP_REFLECT_CTOR_HOOK(Qel::Name, clearConfigCollFactory)
IGMP_REFLECT_ATTRIBUTE_HOOKS
IGMP_REFLECT_HASH_WALK_HOOKS(E, VrfClearConfigColl, vrfClearConfig)

}  // namespace _qel_Routing_Igmp_ClearConfigColl

namespace _qel_Routing_Igmp_ClearConfig {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

using E = ClearConfig;

// vrfName is read-only because it is the map key: changing it in place would leave the entry in
// the bucket of its old hash. The other rows pair a getter with its Is method, so a reflective
// write notifies just as a direct call does.
Row<E> const kRows[] = {
    {E::vrfNameAttrId, kRead, &readOnly<&E::vrfName>},
    {E::gAddrToClearAttrId, kReadWrite, &scalar<&E::gAddrToClear, &E::gAddrToClearIs>},
    {E::intfIdToClearAttrId, kReadWrite, &scalar<&E::intfIdToClear, &E::intfIdToClearIs>},
    {E::clearGrpRequestTimeAttrId, kReadWrite, &scalar<&E::clearGrpRequestTime, &E::clearGrpRequestTimeIs>},
    {E::clearStatsRequestTimeAttrId, kReadWrite, &scalar<&E::clearStatsRequestTime, &E::clearStatsRequestTimeIs>},
};

// One forward per writable row. A new attribute needs its id, a row in kRows and a forward here,
// or its changes will not be reported by id.
class GenericIfNotifiee_ : public ForwardingNotifiee<E::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  IGMP_FORWARD(onGAddrToClear, E::gAddrToClearAttrId)
  IGMP_FORWARD(onIntfIdToClear, E::intfIdToClearAttrId)
  IGMP_FORWARD(onClearGrpRequestTime, E::clearGrpRequestTimeAttrId)
  IGMP_FORWARD(onClearStatsRequestTime, E::clearStatsRequestTimeAttrId)
};

}  // namespace

// Construction takes the VRF name alone, so both request times of a new entry start at 0.0.
IGMP_REFLECT_CTOR_HOOK(L3::VrfName, clearConfigFactory)
IGMP_REFLECT_ATTRIBUTE_HOOKS

}  // namespace _qel_Routing_Igmp_ClearConfig

namespace _qel_Routing_Igmp_ClearStatusColl {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

using E = ClearStatusColl;

// There is no call row, since this collection has no "default" entry to make again.
Row<E> const kRows[] = {
    {E::vrfClearStatusAttrId, kCollection, &entityCollection<VrfClearStatusColl>},
};

class GenericIfNotifiee_ : public ForwardingNotifiee<E::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  IGMP_FORWARD_KEY(onVrfClearStatus, L3::VrfName, E::vrfClearStatusAttrId)
  IGMP_FORWARD(onVrfClearStatus, E::vrfClearStatusAttrId)
};

}  // namespace

IGMP_REFLECT_DIR_HOOK(E)
IGMP_REFLECT_CTOR_HOOK(Qel::Name, clearStatusCollFactory)
IGMP_REFLECT_ATTRIBUTE_HOOKS
IGMP_REFLECT_HASH_WALK_HOOKS(E, VrfClearStatusColl, vrfClearStatus)

}  // namespace _qel_Routing_Igmp_ClearStatusColl

namespace _qel_Routing_Igmp_ClearStatus {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

using E = ClearStatus;

// The completion times are writable through reflection too, with the same compare-and-notify path
// as the typed setters.
Row<E> const kRows[] = {
    {E::vrfNameAttrId, kRead, &readOnly<&E::vrfName>},
    {E::lastGrpClearTimeAttrId, kReadWrite, &scalar<&E::lastGrpClearTime, &E::lastGrpClearTimeIs>},
    {E::lastStatsClearTimeAttrId, kReadWrite, &scalar<&E::lastStatsClearTime, &E::lastStatsClearTimeIs>},
};

class GenericIfNotifiee_ : public ForwardingNotifiee<E::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  IGMP_FORWARD(onLastGrpClearTime, E::lastGrpClearTimeAttrId)
  IGMP_FORWARD(onLastStatsClearTime, E::lastStatsClearTimeAttrId)
};

}  // namespace

IGMP_REFLECT_CTOR_HOOK(L3::VrfName, clearStatusFactory)
IGMP_REFLECT_ATTRIBUTE_HOOKS

}  // namespace _qel_Routing_Igmp_ClearStatus
