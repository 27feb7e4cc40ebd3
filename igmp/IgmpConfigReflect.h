// The machinery behind the reflective hooks of the unit's entity types
// (internal; the hooks themselves are declared in IgmpConfigGenericIf.h).
//
// A type's genericIfAttributeOp is a table of rows, one per declared
// attribute: the attribute id, the operation codes the row offers (one bit
// per code) and the function that performs them. The dispatcher gives an
// undeclared id (the inherited runtime attributes among them) the
// not-handled flag and an empty result, and raises the runtime's
// unsupported-operation error for a declared id with a code its row does
// not offer. Rows are made from the templates below:
//
//   readOnly<&E::getter>            code 0 (keys and constants)
//   scalar<&E::getter, &E::setter>  codes 0 and 1
//   entityCollection<Traits>        codes 0 to 5 over a keyed collection of
//                                   member entities (code 1 takes the key
//                                   from the argument list)
//   valueCollection<Traits>         codes 0 to 5 over a keyed collection of
//                                   values (code 1 takes the key from `key`
//                                   and the value from `args`)
//   ownedChild<Traits>              codes 0, 1 and 2
//
// Results that wrap an entity carry the caller's trailing flag; results
// that wrap plain values (scalars, keys, counts, the bools of value
// collections) carry false. The same rows serve counted objects that are no
// entities (the show commands' output types): their members and children
// are wrapped as the counted objects they are.
//
// Walks: a position object is a heap copy of the collection's own read
// iterator (HashWalk for hash maps of members, TreeWalk for ordered maps of
// values), with one operation table per collection. A walk started at a key
// stands on the member with exactly that key, or at the end.
//
// ForwardingNotifiee<N> is the base of each type's generic notifiee: every
// notification becomes a call of the observer's onRawAttribute with the
// attribute id (and the key's address for keyed notifications). It holds the
// observer as a plain pointer; nothing happens without one.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "Qel/Entity.h"
#include "Qel/Exception.h"
#include "Qel/GenericIf.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/runtime/Allocate.h"

namespace Routing::Igmp::reflect {

using Qel::GenericIf;
using Result = Qel::Ptr<GenericIf const>;
using Op = GenericIf::AttributeOp;

constexpr uint32_t codeBit(uint32_t code) { return 1u << code; }
inline constexpr uint32_t kRead = codeBit(GenericIf::opRead);
inline constexpr uint32_t kReadWrite = kRead | codeBit(GenericIf::opWrite);
inline constexpr uint32_t kChild = kReadWrite | codeBit(GenericIf::opDelete);
inline constexpr uint32_t kCollection =
    kChild | codeBit(GenericIf::opMemberCount) | codeBit(GenericIf::opVersion) | codeBit(GenericIf::opContains);
inline constexpr uint32_t kCall = codeBit(GenericIf::opCall);

template <typename E>
struct Row {
  uint32_t id;
  uint32_t codes;
  Result (*op)(E& entity, bool flag, Op const& op, void* key, void* args);
};

// The hooks receive an entity as a Qel::Entity*, any other counted object
// as a Qel::PtrInterface*.
template <typename E>
E& entityOf(void* object) {
  using Base = std::conditional_t<std::is_base_of_v<Qel::Entity, E>, Qel::Entity, Qel::PtrInterface>;
  return *static_cast<E*>(static_cast<Base*>(object));
}

template <typename E, size_t N>
Result attributeOp(Row<E> const (&rows)[N], void* object, bool flag, Op const& op, void* key, void* args,
                   bool* notHandled) {
  if (op.attr) {
    for (Row<E> const& row : rows) {
      if (row.id != op.attr->id) continue;
      if (op.code >= 32 || (row.codes & codeBit(op.code)) == 0) Qel::GenericIfImpl::throwOpNotSupportedException(op);
      return row.op(entityOf<E>(object), flag, op, key, args);
    }
  }
  *notHandled = true;
  return nullptr;
}

// ---- operands ----

// The value a caller passed by address (a missing one is a type error).
template <typename T>
T const& valueAt(void* address) {
  if (!address) Qel::GenericIfImpl::throwTypeException(Qel::TypeOf<T>::type());
  return *static_cast<T const*>(address);
}

// The argument list a caller passed by address; none counts as empty.
inline GenericIf::Args const& argsAt(void* args) {
  static GenericIf::Args const none;
  return args ? *static_cast<GenericIf::Args const*>(args) : none;
}

template <typename T>
Result wrapValue(Op const& op, T const& value) {
  return Qel::GenericIfImpl::wrapAttrValue(op.attr, static_cast<void const*>(&value), false);
}

inline Result wrapEntity(Op const& op, Qel::Entity const* entity, bool flag) {
  return Qel::GenericIfImpl::wrapAttrValue(op.attr, entity, flag);
}
inline Result wrapEntity(Op const& op, Qel::PtrInterface const* object, bool flag) {
  return Qel::GenericIfImpl::wrapAttrValue(op.attr, object, flag);
}

template <typename T>
Result wrapBuiltin(T value) {
  return Qel::Builtin<T>::_qelType.genericIf(&value, false);
}

// ---- rows ----

template <typename F>
struct MemberFn;
template <typename E, typename R>
struct MemberFn<R (E::*)() const> {
  using Class = E;
  using Value = std::remove_cvref_t<R>;
};

template <auto Get>
using ClassOf = typename MemberFn<decltype(Get)>::Class;

// Code 0 on a key or a member-function constant.
template <auto Get>
Result readOnly(ClassOf<Get>& e, bool, Op const& op, void*, void*) {
  return wrapValue(op, (e.*Get)());
}

// Code 0 on a constant that does not depend on the entity.
template <typename E, auto Value>
Result constant(E&, bool, Op const& op, void*, void*) {
  auto const value = Value();
  return wrapValue(op, value);
}

template <auto Get, auto Set>
Result scalar(ClassOf<Get>& e, bool, Op const& op, void*, void* args) {
  using T = typename MemberFn<decltype(Get)>::Value;
  if (op.code == GenericIf::opRead) return wrapValue(op, (e.*Get)());
  (e.*Set)(valueAt<T>(args));
  return nullptr;
}

// Traits of a keyed collection of member entities: Owner, Member, Key and
//   static Map const& map(Owner const&);
//   static Qel::Ptr<Member> get(Owner const&, Key const&), is(Owner&, Key const&), del(Owner&, Key const&);
//   static Key key(Member const&);
#define IGMP_REFLECT_ENTITY_COLLECTION(Traits, OwnerT, MemberT, KeyT, attr)         \
  struct Traits {                                                                   \
    using Owner = OwnerT;                                                           \
    using Member = MemberT;                                                         \
    using Key = KeyT;                                                               \
    static auto const& map(Owner const& e) { return e.attr##Map(); }                \
    static Qel::Ptr<Member> get(Owner const& e, Key const& k) { return e.attr(k); } \
    static Qel::Ptr<Member> is(Owner& e, Key const& k) { return e.attr##Is(k); }    \
    static Qel::Ptr<Member> del(Owner& e, Key const& k) { return e.attr##Del(k); }  \
    static Key key(Member const& m) { return m.qelMapKey(); }                       \
  }

// Traits of a keyed collection of values: Owner, Key and
//   static Map const& map(Owner const&);
//   static bool get(Owner const&, Key const&), del(Owner&, Key const&);
//   static void set(Owner&, Key const&, bool);
#define IGMP_REFLECT_VALUE_COLLECTION(Traits, OwnerT, KeyT, attr)         \
  struct Traits {                                                         \
    using Owner = OwnerT;                                                 \
    using Key = KeyT;                                                     \
    static auto const& map(Owner const& e) { return e.attr##Map(); }      \
    static bool get(Owner const& e, Key const& k) { return e.attr(k); }   \
    static void set(Owner& e, Key const& k, bool v) { e.attr##Is(k, v); } \
    static bool del(Owner& e, Key const& k) { return e.attr##Del(k); }    \
  }

// Traits of an owned child: Owner and
//   static Qel::Ptr<Child> get(Owner const&), create(Owner&, GenericIf::Args const&), del(Owner&);
// IGMP_REFLECT_NAMED_CHILD takes the child's name from the argument list;
// IGMP_REFLECT_PLAIN_CHILD requires an empty list.
#define IGMP_REFLECT_NAMED_CHILD(Traits, OwnerT, attr)                 \
  struct Traits {                                                      \
    using Owner = OwnerT;                                              \
    static auto get(Owner const& e) { return e.attr(); }               \
    static auto create(Owner& e, ::Qel::GenericIf::Args const& args) { \
      ::Qel::Name name;                                                \
      ::Qel::GenericIfImpl::unwrapMutatorArgs(args, &name);            \
      return e.attr##Is(name);                                         \
    }                                                                  \
    static auto del(Owner& e) { return e.attr##Del(); }                \
  }
#define IGMP_REFLECT_PLAIN_CHILD(Traits, OwnerT, attr)                 \
  struct Traits {                                                      \
    using Owner = OwnerT;                                              \
    static auto get(Owner const& e) { return e.attr(); }               \
    static auto create(Owner& e, ::Qel::GenericIf::Args const& args) { \
      ::Qel::GenericIfImpl::unwrapMutatorArgs(args);                   \
      return e.attr##Is();                                             \
    }                                                                  \
    static auto del(Owner& e) { return e.attr##Del(); }                \
  }

template <typename Traits>
Result entityCollection(typename Traits::Owner& e, bool flag, Op const& op, void* key, void* args) {
  using Key = typename Traits::Key;
  switch (op.code) {
    case GenericIf::opRead:
      return wrapEntity(op, Traits::get(e, valueAt<Key>(key)).ptr(), flag);
    case GenericIf::opWrite: {
      Key k{};
      Qel::GenericIfImpl::unwrapMutatorArgs(argsAt(args), &k);
      return wrapEntity(op, Traits::is(e, k).ptr(), flag);
    }
    case GenericIf::opDelete:
      return wrapEntity(op, Traits::del(e, valueAt<Key>(key)).ptr(), flag);
    case GenericIf::opMemberCount:
      return wrapBuiltin<unsigned int>(Traits::map(e).members());
    case GenericIf::opVersion:
      return wrapBuiltin<unsigned int>(Traits::map(e).version());
    default:
      return wrapBuiltin<bool>(bool(Traits::get(e, valueAt<Key>(key))));
  }
}

template <typename Traits>
Result valueCollection(typename Traits::Owner& e, bool, Op const& op, void* key, void* args) {
  using Key = typename Traits::Key;
  switch (op.code) {
    case GenericIf::opRead:
      return wrapValue(op, Traits::get(e, valueAt<Key>(key)));
    case GenericIf::opWrite:
      Traits::set(e, valueAt<Key>(key), valueAt<bool>(args));
      return nullptr;
    case GenericIf::opDelete:
      return wrapValue(op, Traits::del(e, valueAt<Key>(key)));
    case GenericIf::opMemberCount:
      return wrapBuiltin<unsigned int>(Traits::map(e).members());
    case GenericIf::opVersion:
      return wrapBuiltin<unsigned int>(Traits::map(e).version());
    default:
      return wrapBuiltin<bool>(Traits::map(e)[valueAt<Key>(key)] != nullptr);
  }
}

template <typename Traits>
Result ownedChild(typename Traits::Owner& e, bool flag, Op const& op, void*, void* args) {
  switch (op.code) {
    case GenericIf::opRead:
      return wrapEntity(op, Traits::get(e).ptr(), flag);
    case GenericIf::opWrite:
      return wrapEntity(op, Traits::create(e, argsAt(args)).ptr(), flag);
    default:
      return wrapEntity(op, Traits::del(e).ptr(), flag);
  }
}

// ---- walks ----

using Iterator = GenericIf::Iterator;
using IteratorVTable = Iterator::IteratorVTable;

template <typename Position>
Position& positionOf(Iterator const& it) {
  return *static_cast<Position*>(it.position);
}

// Shared parts of both walks; Derived supplies key() and obj().
template <typename Map, typename Key, typename Derived>
struct Walk {
  using Position = typename Map::IteratorConst;

  static bool nonnull(Iterator const& it) { return it.position && bool(positionOf<Position>(it)); }
  static void inc(Iterator const& it) { positionOf<Position>(it).advance(); }
  static void del(Iterator const& it) { delete static_cast<Position*>(it.position); }

  static constexpr IteratorVTable table{&Derived::obj, &Derived::key, &nonnull, &inc, &del};

  static void* start(Map const& map, IteratorVTable const** vtable) {
    *vtable = &table;
    return new Position(map);
  }
  // At the member whose key equals `key`; at the end when there is none.
  static void* startAt(Map const& map, void* key, IteratorVTable const** vtable) {
    Key const& k = valueAt<Key>(key);
    auto* const position = new Position(map, k);
    if (*position && !(Derived::keyOf(*position) == k)) *position = Position();
    *vtable = &table;
    return position;
  }
};

template <typename Traits>
using MapOf = std::remove_cvref_t<decltype(Traits::map(std::declval<typename Traits::Owner const&>()))>;

// A hash map of member entities (Traits as for entityCollection).
template <typename Traits>
struct HashWalk : Walk<MapOf<Traits>, typename Traits::Key, HashWalk<Traits>> {
  using Key = typename Traits::Key;
  template <typename Position>
  static Key keyOf(Position const& position) {
    return Traits::key(*position.ptr());
  }
  static Result obj(Iterator const& it) {
    auto const& position = positionOf<typename HashWalk::Position>(it);
    return Qel::GenericIfImpl::wrapAttrValue(it.attr, position.ptr(), it.flag);
  }
  static Result key(Iterator const& it) {
    Key const k = keyOf(positionOf<typename HashWalk::Position>(it));
    return Qel::GenericIfImpl::wrapAttrIndex(it.attr, &k, false);
  }
};

// An ordered map of values (Traits as for valueCollection).
template <typename Traits>
struct TreeWalk : Walk<MapOf<Traits>, typename Traits::Key, TreeWalk<Traits>> {
  using Key = typename Traits::Key;
  template <typename Position>
  static Key keyOf(Position const& position) {
    return position->key();
  }
  static Result obj(Iterator const& it) {
    bool const value = positionOf<typename TreeWalk::Position>(it)->value();
    return Qel::GenericIfImpl::wrapAttrValue(it.attr, static_cast<void const*>(&value), false);
  }
  static Result key(Iterator const& it) {
    Key const k = keyOf(positionOf<typename TreeWalk::Position>(it));
    return Qel::GenericIfImpl::wrapAttrIndex(it.attr, &k, false);
  }
};

// ---- generic notifiees ----

template <typename N>
class ForwardingNotifiee : public N, public GenericIf::Notifier {
 public:
  explicit ForwardingNotifiee(GenericIf::NotifieeConst* observer) : GenericIf::Notifier(observer) {}

 protected:
  void forward(uint32_t attrId) const {
    if (GenericIf::NotifieeConst* const o = observer()) o->onRawAttribute(attrId);
  }
  void forward(uint32_t attrId, void const* key) const {
    if (GenericIf::NotifieeConst* const o = observer()) o->onRawAttribute(attrId, key);
  }
};

#define IGMP_FORWARD(on, id) \
  void on() override { forward(id); }
#define IGMP_FORWARD_KEY(on, KeyT, id) \
  void on(KeyT key) override { forward(id, &key); }

// A new generic notifiee of type G forwarding to `observer`, tracked under
// Qel::Entity::NotifieeConst, notification on, registered with nothing.
template <typename G>
Qel::Ptr<Qel::PtrInterface::NotifieeConst> newNotifiee(GenericIf::NotifieeConst* observer) {
  return Qel::Ptr<Qel::PtrInterface::NotifieeConst>(Qel::allocate<G, Qel::Entity::NotifieeConst>(observer));
}

// ---- creation ----

// The entity made by `factory` from the single constructor argument,
// wrapped with the caller's flag.
template <typename Arg, auto Factory>
Result fromCtorArgs(Qel::QelType const* type, GenericIf::Args const& args, bool flag) {
  Arg arg{};
  Qel::GenericIfImpl::unwrapConstructorArgs(type, args, &arg);
  return Qel::GenericIfImpl::GenericIfPtrInterface<Qel::Entity>::make(Qel::Ptr<Qel::Entity>(Factory(arg)), flag);
}

// A new root entity made from the name alone (the directory is not used).
template <typename E>
Qel::Ptr<Qel::Entity> newEntityForDir(Qel::Name const& name) {
  return Qel::Ptr<Qel::Entity>(detail::validated(Qel::allocate<E>(name)));
}

}  // namespace Routing::Igmp::reflect

// Hook definitions shared by the types, for use inside a type's
// _qel_Routing_Igmp_<Type> namespace (with `using namespace
// Routing::Igmp::reflect`): the attribute operation over the type's rows
// kRows and the generic notifiee of its class GenericIfNotifiee_; the
// constructor hook over a factory taking Arg; the directory hook of root
// type E; the walks of E's hash-map collection `coll` (traits Traits).
#define IGMP_REFLECT_ATTRIBUTE_HOOKS                                                                            \
  Result genericIfAttributeOp(void* object, bool flag, Op const& op, void* key, void* args, bool* notHandled) { \
    return attributeOp(kRows, object, flag, op, key, args, notHandled);                                         \
  }                                                                                                             \
  ::Qel::Ptr<::Qel::PtrInterface::NotifieeConst> genericIfNotifiee(GenericIf::NotifieeConst* observer) {        \
    return newNotifiee<GenericIfNotifiee_>(observer);                                                           \
  }
#define IGMP_REFLECT_CTOR_HOOK(Arg, factory)                                                         \
  Result genericIfFromCtorArgs(::Qel::QelType const* type, GenericIf::Args const& args, bool flag) { \
    return fromCtorArgs<Arg, &factory>(type, args, flag);                                            \
  }
#define IGMP_REFLECT_DIR_HOOK(E)                                                    \
  ::Qel::Ptr<::Qel::Entity> newEntityForDir(::Qel::Name const& name, ::Qel::Dir*) { \
    return ::Routing::Igmp::reflect::newEntityForDir<E>(name);                      \
  }
#define IGMP_REFLECT_HASH_WALK_HOOKS(E, Traits, coll)                                                             \
  void* genericIfIterator(void* object, ::Qel::QelAttr const* attr, IteratorVTable const** table) {               \
    if (!attr || attr->id != uint32_t(E::coll##AttrId)) return nullptr;                                           \
    return HashWalk<Traits>::start(entityOf<E>(object).coll##Map(), table);                                       \
  }                                                                                                               \
  void* genericIfIteratorKey(void* object, ::Qel::QelAttr const* attr, void* key, IteratorVTable const** table) { \
    if (!attr || attr->id != uint32_t(E::coll##AttrId)) return nullptr;                                           \
    return HashWalk<Traits>::startAt(entityOf<E>(object).coll##Map(), key, table);                                \
  }
