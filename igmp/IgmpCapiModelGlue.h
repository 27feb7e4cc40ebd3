// What the descriptors of the unit's twelve types share (internal): the
// attribute operation over a type's table of rows, and the descriptor of a
// counted object that is no entity (the output types and the show models),
// wrapped and (not) parsed by the runtime's wrapper of counted objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "igmp/IgmpConfigReflect.h"

namespace IgmpCapiModel::glue {

using Routing::Igmp::reflect::Op;
using Routing::Igmp::reflect::Result;
using Routing::Igmp::reflect::Row;

// The attribute operation over a type's rows.
template <typename E, size_t N, Row<E> const (&rows)[N]>
Result attributeOpOf(void* object, bool flag, Op const& op, void* key, void* args, bool* notHandled) {
  return Routing::Igmp::reflect::attributeOp(rows, object, flag, op, key, args, notHandled);
}

inline constexpr uint32_t kTypeFlags = 0x0000ffffu;

struct Hooks {
  Qel::QelType::FromCtorArgsFn genericIfFromCtorArgs;
  Qel::QelType::AttributeOpFn genericIfAttributeOp;
  Qel::QelType::IteratorFn genericIfIterator = nullptr;
  Qel::QelType::IteratorKeyFn genericIfIteratorKey = nullptr;
};

constexpr Qel::QelType countedDescriptor(char const* name, uint32_t size, Qel::QelAttr const* attrs, uint32_t count,
                                         Qel::QelCtorArg const* ctorArgs, Hooks const& hooks) {
  using Wrapper = Qel::GenericIfImpl::GenericIfPtrInterface<Qel::PtrInterface>;
  Qel::QelType type = Qel::GenericIfImpl::entityDescriptor(name, size, &Qel::PtrInterface::_qelType, attrs, count,
                                                           ctorArgs, kTypeFlags);
  type.FromVoidPointer = &Wrapper::FromPtrInterface;
  type.FromStrRep = &Wrapper::FromStrRep;
  type.genericIfFromCtorArgs = hooks.genericIfFromCtorArgs;
  type.genericIfAttributeOp = hooks.genericIfAttributeOp;
  type.genericIfIterator = hooks.genericIfIterator;
  type.genericIfIteratorKey = hooks.genericIfIteratorKey;
  return type;
}

}  // namespace IgmpCapiModel::glue

// The attribute operation of Type over the rows of its glue namespace.
#define IGMP_CAPI_ATTRIBUTE_OP(Type)                                                               \
  (&::IgmpCapiModel::glue::attributeOpOf<Type, std::size(_qel_IgmpCapiModel_##Type::kRows), \
                                         _qel_IgmpCapiModel_##Type::kRows>)
