// The IGMP configuration, status and clear-request model (unit IgmpConfig):
// the value types (IgmpConfigValues.h) and the nine entity types, each
// described to the object runtime by its constant descriptor `_qelType`
// (defined in IgmpConfigTypes.cpp with its attribute table).
//
// The descriptors are registered with the runtime's type registry when the
// library is loaded, in this order: Status, ClearConfigColl, ClearStatus,
// StaticSourceGroup, ClearConfig, SourceGroup, RouterAlertConfigOption,
// IntfConfig, Robustness, ClearStatusColl, Config, IntfStatus; they are
// taken out of the registry again when the library is unloaded.
//
// Attribute ids: every entity table begins with the runtime's five entries
// (name 130, fullName 141, parent 138, parentAttrName 139, entity 143); the
// type's own attributes follow from 258 in declaration order. Value-type
// fields are numbered from 2; enumerators carry their value. The same ids
// travel on the attribute log and name attributes in the reflective
// interface.
#pragma once

#include "Qel/Entity.h"
#include "Qel/Type.h"
#include "igmp/IgmpConfigValues.h"

namespace Routing::Igmp {

// The entity classes. Each carries its descriptor; the classes' attributes,
// collections, notifiee interfaces and factories are declared with them.
#define IGMP_ENTITY_TYPE(Type)                                                   \
  class Type : public Qel::Entity {                                             \
   public:                                                                      \
    Qel::QelType const* fwkType() const override { return &_qelType; }         \
    static Qel::QelType const _qelType;                                         \
  }

IGMP_ENTITY_TYPE(Config);
IGMP_ENTITY_TYPE(IntfConfig);
IGMP_ENTITY_TYPE(Status);
IGMP_ENTITY_TYPE(IntfStatus);
IGMP_ENTITY_TYPE(StaticSourceGroup);
IGMP_ENTITY_TYPE(ClearConfigColl);
IGMP_ENTITY_TYPE(ClearConfig);
IGMP_ENTITY_TYPE(ClearStatusColl);
IGMP_ENTITY_TYPE(ClearStatus);

#undef IGMP_ENTITY_TYPE

// The twelve descriptors of the unit, in registration order.
extern Qel::QelType const* const igmpConfigTypes[12];

}  // namespace Routing::Igmp
