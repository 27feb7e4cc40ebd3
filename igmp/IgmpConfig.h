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
#include "igmp/IgmpConfigClear.h"
#include "igmp/IgmpConfigEntities.h"
#include "igmp/IgmpConfigStatus.h"
#include "igmp/IgmpConfigValues.h"

namespace Routing::Igmp {

// The entity classes, with their attributes, collections, notifiee
// interfaces and factories: IgmpConfigEntities.h (Config, IntfConfig),
// IgmpConfigStatus.h (Status, IntfStatus, StaticSourceGroup) and
// IgmpConfigClear.h (ClearConfigColl, ClearConfig, ClearStatusColl,
// ClearStatus). Their reflective hooks: IgmpConfigGenericIf.h.

// The twelve descriptors of the unit, in registration order.
extern Qel::QelType const* const igmpConfigTypes[12];

}  // namespace Routing::Igmp
