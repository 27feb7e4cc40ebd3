/*
 * Makes a table's control handle usable through the Qel runtime, by type descriptor instead of C++
 * calls. A constant-initialized descriptor combines the generic value operations, supplied by a
 * traits struct, with an attribute list and a dispatch function. An attribute operation arrives at
 * that function, which checks the attribute's owner, the operation code and the handle's control
 * pointer, in that order, before it calls the table's controls and wraps the result.
 */
#include "QelQuipu/CollectionControl.h"

#include <cstdint>
#include <string>

#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Hash.h"

namespace QelQuipu {

namespace {

using Qel::GenericIf;
using Qel::QelAttr;
using Qel::QelType;

struct Traits {
  static QelType const* type() { return &CollectionControl::_qelType; }
  static uint32_t hash(CollectionControl const& c) {
    // Hashes the same pointer that operator== compares, so equal handles hash alike; the owner
    // takes part in neither.
    return Qel::qelHashU64(uint64_t(reinterpret_cast<uintptr_t>(c.control())));
  }
  static Qel::String strRep(CollectionControl const& c) { return valueToStrep(c); }
  static CollectionControl defaultValue() { return CollectionControl(); }
  [[noreturn]] static CollectionControl parse(Qel::String const&) {
    Qel::throwRangeException("QelQuipu::CollectionControl has no text form");
  }
};

using Wrapper = Qel::GenericIfImpl::GenericIfValue<CollectionControl, Traits>;

// T selects the runtime type of the result, so it has to match the type kAttrs declares for the
// attribute; mode's enum is therefore cast to unsigned int first.
template <typename T>
Qel::Ptr<GenericIf const> wrap(T value) {
  return Qel::Builtin<T>::_qelType.genericIf(&value, false);
}

Qel::Ptr<GenericIf const> attributeOp(void* object, bool, GenericIf::AttributeOp const& op, void*, void* args,
                                      bool* notHandled) {
  if (!op.attr || op.attr->ownerType != &CollectionControl::_qelType) {
    // A missing attribute is an error, while one owned by another type is only reported as not
    // handled.
    if (!op.attr) Qel::GenericIfImpl::throwOpNotSupportedException(op);
    *notHandled = true;
    return nullptr;
  }
  Quipu::ControlBase* const control = static_cast<CollectionControl*>(object)->control();
  uint32_t const code = op.attr->id == CollectionControl::initAttrId ? uint32_t(GenericIf::opCall)
                                                                      : uint32_t(GenericIf::opRead);
  // The null test covers each attribute, so the cases below can use control freely. An unknown id
  // is expected to be a read: with opRead it reaches the default case, with another code it raises
  // here.
  if (op.code != code || !control) Qel::GenericIfImpl::throwOpNotSupportedException(op);
  switch (op.attr->id) {
    case CollectionControl::initAttrId: {
      unsigned int mode = 0, size = 0;
      bool localMem = false;
      static GenericIf::Args const none;
      // A null args pointer is read as an empty argument list.
      GenericIf::Args const& list = args ? *static_cast<GenericIf::Args const*>(args) : none;
      Qel::GenericIfImpl::unwrapFunctionArgs(list, &mode, &localMem, &size);
      control->init(static_cast<Quipu::QuipuType>(mode), localMem, size);
      return nullptr;
    }
    case CollectionControl::initializedAttrId:
      return wrap<bool>(control->initialized());
    case CollectionControl::modeAttrId:
      return wrap<unsigned int>(static_cast<unsigned int>(control->mode()));
    case CollectionControl::mountStatusAttrId:
      return wrap<unsigned int>(control->mountStatus());
    default:
      *notHandled = true;
      return nullptr;
  }
}

constexpr uint32_t kFunction = 0x101000ffu;
constexpr uint32_t kDerived = 0x100000ffu;

// Ids here must agree with the switch in attributeOp; a new attribute needs an entry in both.
QelAttr const kAttrs[] = {
    {"init", CollectionControl::initAttrId, &CollectionControl::_qelType, &Qel::_qelType_void, nullptr, nullptr,
     nullptr, kFunction},
    {"initialized", CollectionControl::initializedAttrId, &CollectionControl::_qelType,
     &Qel::Builtin<bool>::_qelType, nullptr, nullptr, nullptr, kDerived},
    {"mode", CollectionControl::modeAttrId, &CollectionControl::_qelType, &Qel::Builtin<unsigned int>::_qelType,
     nullptr, nullptr, nullptr, kDerived},
    {"mountStatus", CollectionControl::mountStatusAttrId, &CollectionControl::_qelType,
     &Qel::Builtin<unsigned int>::_qelType, nullptr, nullptr, nullptr, kDerived},
};

constexpr QelType descriptor() {
  QelType type = Qel::GenericIfImpl::valueDescriptor<CollectionControl, Traits>(
      "QelQuipu::CollectionControl", Qel::TypeFlags::lowBits | Qel::TypeFlags::value);
  type.attrs = kAttrs;
  type.attrCount = uint32_t(sizeof(kAttrs) / sizeof(kAttrs[0]));
  type.genericIfAttributeOp = &attributeOp;
  return type;
}

Qel::TypeRegistration const registration(&CollectionControl::_qelType);

}  // namespace

// constinit forces compile-time evaluation, so the descriptor is complete before dynamic
// initializers, in whatever order they run, can use its address.
constinit QelType const CollectionControl::_qelType = descriptor();

Qel::String valueToStrep(CollectionControl const& c) {
  // A default handle has no table to ask, so its path is left empty.
  std::string const root = c.control() ? c.control()->rootPath() : std::string();
  return Qel::String("QelQuipu::CollectionControl(" + root + ")");
}

}  // namespace QelQuipu
