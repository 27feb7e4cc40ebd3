// Type descriptors and the type registry of the object runtime.
//
// Every runtime type is described by one constant Qel::QelType: its name,
// object size, base type, attribute table (Qel::QelAttr entries),
// constructor-argument list, type flags and the hooks through which the
// runtime creates, wraps, parses and reflects over objects of the type. The
// runtime only reads descriptors; they live from load to unload.
//
// Pointer fields are pointer-sized; the other words are 32 bits.
//
// Type flags (typeFlags): the low sixteen bits are all ones; 0x00010000 value
// type (also set on enumerations), 0x00020000 entity type, 0x00100000
// enumeration, 0x00800000 the type has an attribute-log form.
//
// Attribute flags (attrFlags), the bits with a role here: 0x100 streamed on
// the attribute log, 0x200 held in the object, 0x10000 keyed collection,
// 0x80000 constant, 0x100000 function attribute, 0x200000 entity reference,
// 0x800000 enumerator, 0x1000000 creates and owns the entities it holds,
// 0x80000000 settable; bits 0x08000000 to 0x40000000 are carried for the
// runtime.
//
// Registry: typeNodeIs registers a descriptor under its name. Registering the
// same descriptor again changes nothing; a different descriptor under a name
// already taken is refused (the first stays and is returned). typeNodeDel
// takes a descriptor out again (libraries do so when they are unloaded).
//
// Thread safety: descriptors are constant; the registry is guarded by a mutex.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Qel/GenericIf.h"
#include "Qel/Notifiee.h"
#include "Qel/String.h"

namespace Qel {

class Entity;
class Dir;
namespace NboAttrLog {
class In;
class Out;
}  // namespace NboAttrLog

// Attribute id on the attribute log (negated for removals) and in the
// reflective interface.
using AttributeId = int32_t;

struct QelCtorArg {
  char const* argName;
  char const* typeName;
};

namespace AttrFlags {
inline constexpr uint32_t streamed = 0x00000100u;
inline constexpr uint32_t held = 0x00000200u;
inline constexpr uint32_t keyed = 0x00010000u;
inline constexpr uint32_t constant = 0x00080000u;
inline constexpr uint32_t function = 0x00100000u;
inline constexpr uint32_t entityReference = 0x00200000u;
inline constexpr uint32_t enumerator = 0x00800000u;
inline constexpr uint32_t owns = 0x01000000u;
inline constexpr uint32_t settable = 0x80000000u;
}  // namespace AttrFlags

namespace TypeFlags {
inline constexpr uint32_t lowBits = 0x0000ffffu;
inline constexpr uint32_t value = 0x00010000u;
inline constexpr uint32_t entity = 0x00020000u;
inline constexpr uint32_t enumeration = 0x00100000u;
inline constexpr uint32_t attrLog = 0x00800000u;
}  // namespace TypeFlags

struct QelAttr {
  char const* name;
  uint32_t id;
  QelType const* ownerType;
  QelType const* valueType;
  QelType const* keyType;     // keyed collections only
  char const* keyName;        // keyed collections: the member or value type's key attribute
  QelCtorArg const* ctorArgs; // owned children and collections of entities
  uint32_t attrFlags;

  bool hasFlag(uint32_t flag) const { return (attrFlags & flag) == flag; }
  bool isStreamed() const { return hasFlag(AttrFlags::streamed); }
  bool isKeyed() const { return hasFlag(AttrFlags::keyed); }
};

struct QelType {
  using NewEntityForDirFn = Ptr<Entity> (*)(Name const& name, Dir* dir);
  using NewEntityForAttrLogFn = Ptr<Entity> (*)(Ptr<NboAttrLog::In> const& in,
                                                PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word);
  using ChildAttrLogIsFn = void (*)(QelType const* type, char const* attrName, Ptr<PtrInterface> const& child,
                                    Ptr<NboAttrLog::Out> const& out);
  using FromVoidPointerFn = Ptr<GenericIf const> (*)(QelType const* type, void const* object, bool flag);
  using FromCtorArgsFn = Ptr<GenericIf const> (*)(QelType const* type, GenericIf::Args const& args, bool flag);
  using FromStrRepFn = Ptr<GenericIf const> (*)(QelType const* type, String const& text, bool flag);
  using AttributeOpFn = Ptr<GenericIf const> (*)(void* object, bool flag, GenericIf::AttributeOp const& op,
                                                 void* key, void* args, bool* notHandled);
  using IteratorFn = void* (*)(void* object, QelAttr const* attr,
                               GenericIf::Iterator::IteratorVTable const** table);
  using IteratorKeyFn = void* (*)(void* object, QelAttr const* attr, void* key,
                                  GenericIf::Iterator::IteratorVTable const** table);
  using NotifieeFn = Ptr<PtrInterface::NotifieeConst> (*)(GenericIf::NotifieeConst* observer);

  char const* name;
  uint32_t size;
  QelType const* baseType;
  QelAttr const* attrs;
  uint32_t attrCount;
  QelCtorArg const* ctorArgs;  // ended by {nullptr, nullptr}
  uint32_t typeFlags;
  NewEntityForDirFn newEntityForDir;
  NewEntityForAttrLogFn newEntityForAttrLog;
  ChildAttrLogIsFn childAttrLogIs;
  FromVoidPointerFn FromVoidPointer;
  FromCtorArgsFn genericIfFromCtorArgs;
  FromStrRepFn FromStrRep;
  AttributeOpFn genericIfAttributeOp;
  IteratorFn genericIfIterator;
  IteratorKeyFn genericIfIteratorKey;
  NotifieeFn genericIfNotifiee;

  bool isValue() const { return (typeFlags & TypeFlags::value) != 0; }
  bool isEntity() const { return (typeFlags & TypeFlags::entity) != 0; }
  bool isEnumeration() const { return (typeFlags & TypeFlags::enumeration) != 0; }

  // The entry with that id or name, or null. Ids are per type.
  QelAttr const* attr(uint32_t id) const;
  QelAttr const* attr(std::string_view name) const;
  // Whether this type is `other` or derives from it.
  bool derivesFrom(QelType const* other) const;
  // Number of constructor arguments (0 without a list).
  uint32_t ctorArgCount() const;

  // Wraps a value of this type (FromVoidPointer); raises
  // OpNotSupportedException when the type has no such hook.
  Ptr<GenericIf const> genericIf(void const* object, bool flag = false) const;
  // Parses the text form (FromStrRep).
  Ptr<GenericIf const> fromStrRep(String const& text, bool flag = false) const;
  // Builds an object from constructor arguments (genericIfFromCtorArgs).
  Ptr<GenericIf const> fromCtorArgs(GenericIf::Args const& args, bool flag = false) const;
};

// Registry.
QelType const* typeNodeIs(QelType const* type);
void typeNodeDel(QelType const* type);
QelType const* typeNode(std::string_view name);
// Every registered descriptor, in registration order.
std::vector<QelType const*> typeNodes();

// Keeps a descriptor registered while it lives: a static object beside the
// descriptor registers it when its library is loaded and takes it out again
// when the library is unloaded.
class TypeRegistration {
 public:
  explicit TypeRegistration(QelType const* type) : type_(type) { typeNodeIs(type); }
  ~TypeRegistration() { typeNodeDel(type_); }
  TypeRegistration(TypeRegistration const&) = delete;
  TypeRegistration& operator=(TypeRegistration const&) = delete;

 private:
  QelType const* type_;
};

// Descriptors of the built-in value types. Names: "bool", "U8", "U16", "U32",
// "U64", "S32", "float", "double", "Qel::String"; "void" for the result of functions
// without one.
template <typename T>
struct Builtin {
  static QelType const _qelType;
};
template <> QelType const Builtin<bool>::_qelType;
template <> QelType const Builtin<unsigned char>::_qelType;
template <> QelType const Builtin<unsigned short>::_qelType;
template <> QelType const Builtin<unsigned int>::_qelType;
template <> QelType const Builtin<uint64_t>::_qelType;
template <> QelType const Builtin<int>::_qelType;
template <> QelType const Builtin<float>::_qelType;
template <> QelType const Builtin<double>::_qelType;
template <> QelType const Builtin<String>::_qelType;
extern QelType const _qelType_void;

// The descriptor of a C++ type: T::_qelType by default; the built-in types
// map to Builtin<T>; enumerations declare a specialisation next to their
// descriptor (QEL_ENUM_TYPE_OF).
template <typename T, typename = void>
struct TypeOf {
  static QelType const* type() { return &T::_qelType; }
};
template <typename T>
struct TypeOf<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
  static QelType const* type() { return &Builtin<T>::_qelType; }
};
template <>
struct TypeOf<String> {
  static QelType const* type() { return &Builtin<String>::_qelType; }
};

}  // namespace Qel

// Declares the descriptor object of an enumeration for Qel::TypeOf.
#define QEL_ENUM_TYPE_OF(Enum, descriptor)                  \
  template <>                                               \
  struct Qel::TypeOf<Enum> {                                \
    static ::Qel::QelType const* type() { return &(descriptor); } \
  }
