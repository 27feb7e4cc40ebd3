// Reflective hooks of Routing::Igmp::Status, IntfStatus and StaticSourceGroup.
#include "igmp/IgmpConfigGenericIf.h"
#include "igmp/IgmpConfigReflect.h"
#include "igmp/IgmpConfigStatus.h"

namespace Routing::Igmp::reflect {
namespace {

// Connects three status entity types to a generic interface that reads, sets, walks and watches
// attributes by id instead of by C++ member. Each type has its own namespace holding a table,
// kRows, which pairs an attribute id with an access kind and handler, and a notifiee that turns
// typed change callbacks into forwarded attribute ids. The hook macros close each namespace, after
// the table and the notifiee are declared. The descriptors in igmp/IgmpConfigTypes.cpp take the
// addresses of these hooks, so the set of hooks here and the set named there have to agree.
IGMP_REFLECT_ENTITY_COLLECTION(IntfStatusColl, Status, IntfStatus, Velto::IntfId, intfStatus);
IGMP_REFLECT_ENTITY_COLLECTION(StaticSourceGroupColl, IntfStatus, StaticSourceGroup, SourceGroup, staticSourceGroup);
IGMP_REFLECT_PLAIN_CHILD(QuerierStatusChild, IntfStatus, gmpQuerierStatus);

}  // namespace
}  // namespace Routing::Igmp::reflect

namespace _qel_Routing_Igmp_Status {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

Row<Status> const kRows[] = {
    {Status::intfStatusAttrId, kCollection, &entityCollection<IntfStatusColl>},
    {Status::initializedAttrId, kReadWrite, &scalar<&Status::initialized, &Status::initializedIs>},
};

class GenericIfNotifiee_ : public ForwardingNotifiee<Status::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  // The collection has two callbacks, one carrying the interface key and one without a key. Both
  // forward the same attribute id, so only the key tells a single-member change apart.
  IGMP_FORWARD_KEY(onIntfStatus, Velto::IntfId, Status::intfStatusAttrId)
  IGMP_FORWARD(onIntfStatus, Status::intfStatusAttrId)
  IGMP_FORWARD(onInitialized, Status::initializedAttrId)
};

}  // namespace

IGMP_REFLECT_DIR_HOOK(Status)
IGMP_REFLECT_CTOR_HOOK(Qel::Name, statusFactory)
IGMP_REFLECT_ATTRIBUTE_HOOKS
IGMP_REFLECT_HASH_WALK_HOOKS(Status, IntfStatusColl, intfStatus)

}  // namespace _qel_Routing_Igmp_Status

namespace _qel_Routing_Igmp_IntfStatus {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

using E = IntfStatus;

// The access kinds line up with the flags in kIntfStatusAttrs: the key and the constant are kRead
// and have no setter, while enabled pairs a getter with a setter.
Row<E> const kRows[] = {
    {E::intfIdAttrId, kRead, &readOnly<&E::intfId>},
    {E::enabledDefaultAttrId, kRead, &constant<E, &E::enabledDefault>},
    {E::enabledAttrId, kReadWrite, &scalar<&E::enabled, &E::enabledIs>},
    {E::gmpQuerierStatusAttrId, kChild, &ownedChild<QuerierStatusChild>},
    {E::staticSourceGroupAttrId, kCollection, &entityCollection<StaticSourceGroupColl>},
};

class GenericIfNotifiee_ : public ForwardingNotifiee<E::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  // intfId and enabledDefault have no forwarder, matching their rows, which offer no way to change
  // them.
  IGMP_FORWARD(onEnabled, E::enabledAttrId)
  IGMP_FORWARD(onGmpQuerierStatus, E::gmpQuerierStatusAttrId)
  IGMP_FORWARD_KEY(onStaticSourceGroup, SourceGroup const&, E::staticSourceGroupAttrId)
  IGMP_FORWARD(onStaticSourceGroup, E::staticSourceGroupAttrId)
};

}  // namespace

IGMP_REFLECT_CTOR_HOOK(Velto::IntfId, intfStatusFactory)
IGMP_REFLECT_ATTRIBUTE_HOOKS
IGMP_REFLECT_HASH_WALK_HOOKS(E, StaticSourceGroupColl, staticSourceGroup)

}  // namespace _qel_Routing_Igmp_IntfStatus

namespace _qel_Routing_Igmp_StaticSourceGroup {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

using E = StaticSourceGroup;

Row<E> const kRows[] = {
    {E::sourceGroupAttrId, kRead, &readOnly<&E::sourceGroup>},
    {E::refCountAttrId, kReadWrite, &scalar<&E::refCount, &E::refCountIs>},
};

class GenericIfNotifiee_ : public ForwardingNotifiee<E::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  IGMP_FORWARD(onRefCount, E::refCountAttrId)
};

}  // namespace

// This type has no constructor hook and no walk hooks, and its descriptor passes nullptr for them.
// Adding one here has no effect until the descriptor names it too.
IGMP_REFLECT_ATTRIBUTE_HOOKS

}  // namespace _qel_Routing_Igmp_StaticSourceGroup
