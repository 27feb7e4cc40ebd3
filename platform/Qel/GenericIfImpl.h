// Qel::GenericIfImpl: the runtime's reflective wrappers and the helpers the
// descriptors' hooks use to wrap results and unwrap argument lists.
//
//  - GenericIfValue<T>: a copy of a value of T (hash and text through
//    ValueTraits<T>, which a value type may specialise);
//  - GenericIfPtrInterface<Entity>: a counted entity (null allowed: reading
//    an absent member yields a wrapped null);
//  - GenericIfPtrInterface<PtrInterface>: a counted object that is no entity
//    (output models and their elements), likewise;
//  - GenericIfEnum<unsigned int>: an enumeration value with its descriptor.
//
// Every wrapper is a tracked allocation counted under Qel::GenericIf.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Qel/AllocTrack.h"
#include "Qel/Entity.h"
#include "Qel/EnumType.h"
#include "Qel/Exception.h"
#include "Qel/GenericIf.h"
#include "Qel/Hash.h"
#include "Qel/Text.h"
#include "Qel/Type.h"

namespace Qel::GenericIfImpl {

[[noreturn]] void throwOpNotSupportedException(GenericIf::AttributeOp const& op);
[[noreturn]] void throwTypeException(QelType const* type);
[[noreturn]] void throwUnhashableException(QelType const* type);

// Sets the notification bit and returns the wrapper counted.
Ptr<GenericIf const> wrapperReady(GenericIf* wrapper);

template <typename T>
struct ValueTraits {
  static QelType const* type() { return TypeOf<T>::type(); }
  static uint32_t hash(T const& value) {
    if constexpr (std::is_floating_point_v<T>) {
      double const widened = value;  // a float hashes as the double it widens to
      uint64_t bits = 0;
      static_assert(sizeof(widened) == sizeof(bits));
      __builtin_memcpy(&bits, &widened, sizeof(bits));
      return qelHashU64(bits);
    } else if constexpr (std::is_arithmetic_v<T>) {
      return qelHashU64(uint64_t(value));
    } else {
      return value.hash();
    }
  }
  static String strRep(T const& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return Qel::valueToStrep(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      return Qel::valueToStrep(double(value));
    } else if constexpr (std::is_unsigned_v<T>) {
      return Qel::valueToStrep(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
      return Qel::valueToStrep(static_cast<long long>(value));
    } else {
      return valueToStrep(value);
    }
  }
  static T defaultValue() { return T(); }
  static T parse(String const& text) { return valueFromStrep<T>(text); }
};

template <>
struct ValueTraits<Name> {
  static QelType const* type() { return &Name::_qelType; }
  static uint32_t hash(Name const& name) { return name.string().hash(); }
  static String strRep(Name const& name) { return valueToStrep(name.string()); }
  static Name defaultValue() { return Name(); }
  static Name parse(String const& text) { return Name(valueFromStrep<String>(text)); }
};

template <typename T, typename Traits = ValueTraits<T>>
class GenericIfValue : public GenericIf {
 public:
  GenericIfValue(T const& value, bool flag) : GenericIf(flag), value_(value) {}

  QelType const* type() const override { return Traits::type(); }
  void* voidPtrIs(QelType const* t) const override {
    if (t != type()) throwTypeException(type());
    return const_cast<T*>(&value_);
  }
  uint32_t hash() const override { return Traits::hash(value_); }
  String strRep() const override { return Traits::strRep(value_); }

  T const& value() const { return value_; }

  static Ptr<GenericIf const> make(T const& value, bool flag) {
    return wrapperReady(AllocTrackTypeInfo::newObject<GenericIfValue>(AllocTrackTypeInfo::of<GenericIf>(), value, flag));
  }
  // Hooks of the value's descriptor: a copy of the value (the default value
  // for a null pointer); the value parsed from its whole text.
  static Ptr<GenericIf const> FromVoidPointer(QelType const*, void const* object, bool flag) {
    return make(object ? *static_cast<T const*>(object) : Traits::defaultValue(), flag);
  }
  static Ptr<GenericIf const> FromStrRep(QelType const*, String const& text, bool flag) {
    return make(Traits::parse(text), flag);
  }

 private:
  T value_;
};

template <typename E>
class GenericIfPtrInterface;

template <>
class GenericIfPtrInterface<Entity> : public GenericIf {
 public:
  GenericIfPtrInterface(Ptr<Entity> entity, bool flag) : GenericIf(flag), entity_(std::move(entity)) {}
  ~GenericIfPtrInterface() override;

  // The entity's type (Qel::Entity's for a wrapped null).
  QelType const* type() const override;
  // The entity (as a Qel::Entity*) when its type is t or derives from t.
  void* voidPtrIs(QelType const* t) const override;
  uint32_t hash() const override;
  // The entity's full name; "" for a wrapped null.
  String strRep() const override;

  Entity* entity() const { return entity_.ptr(); }

  static Ptr<GenericIf const> make(Ptr<Entity> entity, bool flag);
  // Hook of entity descriptors: `object` is a Qel::Entity* (or null).
  static Ptr<GenericIf const> FromPtrInterface(QelType const* type, void const* object, bool flag);
  // Hook of entity descriptors: entities cannot be made from text here (the
  // runtime keeps no directory of entities); raises a range error.
  static Ptr<GenericIf const> FromStrRep(QelType const* type, String const& text, bool flag);

 private:
  Ptr<Entity> entity_;
};

template <>
class GenericIfPtrInterface<PtrInterface> : public GenericIf {
 public:
  GenericIfPtrInterface(Ptr<PtrInterface> object, bool flag) : GenericIf(flag), object_(std::move(object)) {}
  ~GenericIfPtrInterface() override;

  // The object's type (Qel::PtrInterface's for a wrapped null).
  QelType const* type() const override;
  // The object (as a Qel::PtrInterface*) when its type is t or derives from t.
  void* voidPtrIs(QelType const* t) const override;
  uint32_t hash() const override;
  // The object's type name; "" for a wrapped null.
  String strRep() const override;

  PtrInterface* object() const { return object_.ptr(); }

  static Ptr<GenericIf const> make(Ptr<PtrInterface> object, bool flag);
  // Hook of counted-object descriptors: `object` is a Qel::PtrInterface* (or
  // null).
  static Ptr<GenericIf const> FromPtrInterface(QelType const* type, void const* object, bool flag);
  // Counted objects cannot be made from text; raises a range error.
  static Ptr<GenericIf const> FromStrRep(QelType const* type, String const& text, bool flag);

 private:
  Ptr<PtrInterface> object_;
};

template <typename U>
class GenericIfEnum;

template <>
class GenericIfEnum<unsigned int> : public GenericIf {
 public:
  GenericIfEnum(QelType const* type, unsigned int value, bool flag) : GenericIf(flag), type_(type), value_(value) {}

  QelType const* type() const override { return type_; }
  void* voidPtrIs(QelType const* t) const override;
  uint32_t hash() const override { return value_; }
  String strRep() const override { return EnumType<unsigned int>::valueToStrep(type_, value_); }

  unsigned int value() const { return value_; }

  static Ptr<GenericIf const> make(QelType const* type, unsigned int value, bool flag);
  // Hooks of enumeration descriptors; a null pointer gives 0.
  static Ptr<GenericIf const> FromVoidPointer(QelType const* type, void const* object, bool flag);
  static Ptr<GenericIf const> FromStrRep(QelType const* type, String const& text, bool flag);

 private:
  QelType const* type_;
  unsigned int value_;
};

// The value at `address` wrapped by the attribute's value type.
Ptr<GenericIf const> wrapAttrValue(QelAttr const* attr, void const* address, bool flag);
// An entity-valued attribute: the entity (or null) wrapped.
Ptr<GenericIf const> wrapAttrValue(QelAttr const* attr, Entity const* entity, bool flag);
// An attribute holding a counted object that is no entity: the object (or
// null) wrapped.
Ptr<GenericIf const> wrapAttrValue(QelAttr const* attr, PtrInterface const* object, bool flag);
// The key at `address` wrapped by the attribute's key type; an attribute
// without one whose values hold their key (keyName set) wraps it by the type
// of the value type's attribute of that name.
Ptr<GenericIf const> wrapAttrIndex(QelAttr const* attr, void const* address, bool flag);

namespace detail {
[[noreturn]] void throwArgCount(char const* what, size_t expected, size_t given);

template <typename... Ts, size_t... I>
void unwrapEach(GenericIf::Args const& args, std::index_sequence<I...>, Ts*... out) {
  auto one = [&](size_t i, auto* target) {
    using T = std::remove_pointer_t<decltype(target)>;
    QelType const* const want = TypeOf<T>::type();
    if (!args[i]) throwTypeException(want);
    *target = *static_cast<T const*>(args[i]->voidPtrIs(want));
  };
  (void)one;
  (void)args;
  (one(I, out), ...);
}
}  // namespace detail

// The constructor arguments of `type`, in the order of its argument list,
// into the outputs; raises the type error for an argument count that differs
// from the list's, or an argument of another type.
template <typename... Ts>
void unwrapConstructorArgs(QelType const* type, GenericIf::Args const& args, Ts*... out) {
  if (args.size() != type->ctorArgCount() || args.size() != sizeof...(Ts)) {
    detail::throwArgCount(type->name, type->ctorArgCount(), args.size());
  }
  detail::unwrapEach(args, std::index_sequence_for<Ts...>(), out...);
}

// The arguments of a mutator (get-or-create, owned-child creation) or of a
// function call; with no outputs, checks that there are no arguments.
template <typename... Ts>
void unwrapMutatorArgs(GenericIf::Args const& args, Ts*... out) {
  if (args.size() != sizeof...(Ts)) detail::throwArgCount("mutator", sizeof...(Ts), args.size());
  detail::unwrapEach(args, std::index_sequence_for<Ts...>(), out...);
}
template <typename... Ts>
void unwrapFunctionArgs(GenericIf::Args const& args, Ts*... out) {
  if (args.size() != sizeof...(Ts)) detail::throwArgCount("function", sizeof...(Ts), args.size());
  detail::unwrapEach(args, std::index_sequence_for<Ts...>(), out...);
}

// A descriptor of a value type wrapped and parsed by GenericIfValue<T,
// Traits>, with no attributes and no other hook.
template <typename T, typename Traits = ValueTraits<T>>
constexpr QelType valueDescriptor(char const* name, uint32_t typeFlags) {
  return QelType{
      .name = name,
      .size = uint32_t(sizeof(T)),
      .baseType = nullptr,
      .attrs = nullptr,
      .attrCount = 0,
      .ctorArgs = nullptr,
      .typeFlags = typeFlags,
      .newEntityForDir = nullptr,
      .newEntityForAttrLog = nullptr,
      .childAttrLogIs = nullptr,
      .FromVoidPointer = &GenericIfValue<T, Traits>::FromVoidPointer,
      .genericIfFromCtorArgs = nullptr,
      .FromStrRep = &GenericIfValue<T, Traits>::FromStrRep,
      .genericIfAttributeOp = nullptr,
      .genericIfIterator = nullptr,
      .genericIfIteratorKey = nullptr,
      .genericIfNotifiee = nullptr,
  };
}

// A descriptor of a 32-bit enumeration whose attribute table lists its
// enumerators, wrapped and parsed by GenericIfEnum<unsigned int>.
constexpr QelType enumDescriptor(char const* name, QelAttr const* enumerators, uint32_t count) {
  QelType type = valueDescriptor<unsigned int>(name, TypeFlags::lowBits | TypeFlags::value | TypeFlags::enumeration);
  type.attrs = enumerators;
  type.attrCount = count;
  type.FromVoidPointer = &GenericIfEnum<unsigned int>::FromVoidPointer;
  type.FromStrRep = &GenericIfEnum<unsigned int>::FromStrRep;
  return type;
}

// A descriptor of an entity type derived from `base`, with the shared entity
// wrappers as its wrap and parse hooks and no other hook.
constexpr QelType entityDescriptor(char const* name, uint32_t size, QelType const* base, QelAttr const* attrs,
                                   uint32_t attrCount, QelCtorArg const* ctorArgs, uint32_t typeFlags) {
  return QelType{
      .name = name,
      .size = size,
      .baseType = base,
      .attrs = attrs,
      .attrCount = attrCount,
      .ctorArgs = ctorArgs,
      .typeFlags = typeFlags,
      .newEntityForDir = nullptr,
      .newEntityForAttrLog = nullptr,
      .childAttrLogIs = nullptr,
      .FromVoidPointer = &GenericIfPtrInterface<Entity>::FromPtrInterface,
      .genericIfFromCtorArgs = nullptr,
      .FromStrRep = &GenericIfPtrInterface<Entity>::FromStrRep,
      .genericIfAttributeOp = nullptr,
      .genericIfIterator = nullptr,
      .genericIfIteratorKey = nullptr,
      .genericIfNotifiee = nullptr,
  };
}

// The descriptor with the hook that makes an entity of the type from an
// incoming log's orphan record.
constexpr QelType withNewEntityForAttrLog(QelType type, QelType::NewEntityForAttrLogFn newEntity) {
  type.newEntityForAttrLog = newEntity;
  return type;
}

}  // namespace Qel::GenericIfImpl

namespace Qel {

// The value held by a reflective wrapper, as a T (type error when it holds
// another type).
template <typename T>
T const& genericValue(GenericIf const& wrapper) {
  return *static_cast<T const*>(wrapper.voidPtrIs(TypeOf<T>::type()));
}

// A reflective argument (or value) of T.
template <typename T>
Ptr<GenericIf const> genericIfOf(T const& value, bool flag = false) {
  return TypeOf<T>::type()->genericIf(&value, flag);
}

}  // namespace Qel
