/*
 * Implements lookups over constant type descriptors, the process-wide registry that finds them by
 * name, and the descriptors of the built-in and base types. Generic calls on a QelType are
 * forwarded to the hook pointers in its descriptor, and a null hook turns into an
 * OpNotSupportedException. The registry holds pointers and name views rather than copies, so a
 * descriptor must be taken out before its memory goes away. Entity's descriptor comes last, with
 * the hook that reads its inherited attributes reflectively.
 */
#include "Qel/Type.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Qel/Entity.h"
#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"

namespace Qel {

// ---- descriptor operations ----

QelAttr const* QelType::attr(uint32_t id) const {
  // Searches this type's own table only; baseType is not followed. A zero attrCount makes a null
  // attrs pointer harmless.
  for (uint32_t i = 0; i < attrCount; ++i) {
    if (attrs[i].id == id) return &attrs[i];
  }
  return nullptr;
}

QelAttr const* QelType::attr(std::string_view attrName) const {
  for (uint32_t i = 0; i < attrCount; ++i) {
    // The null test must come first, because comparing a string_view with a null pointer is
    // undefined.
    if (attrs[i].name && attrName == attrs[i].name) return &attrs[i];
  }
  return nullptr;
}

// Walks the baseType chain starting at this type, so a type derives from itself. A null `other`
// gives false, as the loop ends before comparing null.
bool QelType::derivesFrom(QelType const* other) const {
  for (QelType const* t = this; t; t = t->baseType) {
    if (t == other) return true;
  }
  return false;
}

uint32_t QelType::ctorArgCount() const {
  uint32_t n = 0;
  // Only an entry with both fields null ends the list; one with a single field set still counts.
  if (ctorArgs) {
    while (ctorArgs[n].argName || ctorArgs[n].typeName) ++n;
  }
  return n;
}

namespace {
// Never returns, so the callers below can go straight on to the hook call after the null test.
[[noreturn]] void noHook(QelType const* type, char const* hook) {
  throw OpNotSupportedException(std::string(type->name) + " has no " + hook);
}
}  // namespace

Ptr<GenericIf const> QelType::genericIf(void const* object, bool flag) const {
  if (!FromVoidPointer) noHook(this, "FromVoidPointer");
  return FromVoidPointer(this, object, flag);
}

Ptr<GenericIf const> QelType::fromStrRep(String const& text, bool flag) const {
  if (!FromStrRep) noHook(this, "FromStrRep");
  return FromStrRep(this, text, flag);
}

Ptr<GenericIf const> QelType::fromCtorArgs(GenericIf::Args const& args, bool flag) const {
  if (!genericIfFromCtorArgs) noHook(this, "genericIfFromCtorArgs");
  return genericIfFromCtorArgs(this, args, flag);
}

// ---- registry ----

namespace {

// The mutex guards both containers, which must change together. The map's keys view the
// descriptors' own name strings.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string_view, QelType const*> byName;
  std::vector<QelType const*> inOrder;
};

// Created on first call, so static initialisers in other files can register in whatever order they
// run.
Registry& registry() {
  static Registry* const r = new Registry;  // descriptors may be registered and removed at any load or unload
  return *r;
}

}  // namespace

QelType const* typeNodeIs(QelType const* type) {
  if (!type || !type->name) throwRangeException("null ValidPtr");
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // emplace leaves an existing entry alone, so the result is the descriptor that holds the name. A
  // caller can compare it with its argument to learn whether its own was refused.
  auto const [it, added] = r.byName.emplace(type->name, type);
  if (added) r.inOrder.push_back(type);
  return it->second;
}

void typeNodeDel(QelType const* type) {
  if (!type || !type->name) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto const it = r.byName.find(type->name);
  // Removes the entry only if it is this very descriptor. Otherwise the TypeRegistration of a
  // refused duplicate would, on destruction, take out the first descriptor that still holds the
  // name.
  if (it == r.byName.end() || it->second != type) return;
  r.byName.erase(it);
  std::erase(r.inOrder, type);
}

// The lock covers the lookup only; the returned pointer is usable as long as that descriptor stays
// loaded.
QelType const* typeNode(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto const it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

std::vector<QelType const*> typeNodes() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Returns a copy made under the lock, so callers can walk it while other threads register or
  // remove types.
  return r.inOrder;
}

// ---- built-in descriptors ----

namespace {

// Combines to 0x0001ffff: the sixteen low bits plus the value bit that isValue tests.
constexpr uint32_t kValueFlags = TypeFlags::lowBits | TypeFlags::value;

template <typename T>
constexpr QelType builtin(char const* name) {
  return GenericIfImpl::valueDescriptor<T>(name, kValueFlags);
}

// Describes a type by name, size and base alone. With its hooks null, genericIf, fromStrRep and
// fromCtorArgs raise on it, and neither isValue nor isEntity holds. The initialisers are
// positional, so they must follow the field order of QelType.
constexpr QelType counted(char const* name, uint32_t size, QelType const* base) {
  return QelType{name, size, base, nullptr, 0, nullptr, TypeFlags::lowBits, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

// TypeOf sends every arithmetic type to Builtin<T>, so a further arithmetic type needs its own
// definition like these before its descriptor can be used.
template <> QelType const Builtin<bool>::_qelType = builtin<bool>("bool");
template <> QelType const Builtin<unsigned char>::_qelType = builtin<unsigned char>("U8");
template <> QelType const Builtin<unsigned short>::_qelType = builtin<unsigned short>("U16");
template <> QelType const Builtin<unsigned int>::_qelType = builtin<unsigned int>("U32");
template <> QelType const Builtin<uint64_t>::_qelType = builtin<uint64_t>("U64");
template <> QelType const Builtin<int>::_qelType = builtin<int>("S32");
template <> QelType const Builtin<float>::_qelType = builtin<float>("float");
template <> QelType const Builtin<double>::_qelType = builtin<double>("double");
template <> QelType const Builtin<String>::_qelType = builtin<String>("Qel::String");
QelType const _qelType_void = counted("void", 0, nullptr);

QelType const Name::_qelType = builtin<Name>("Qel::Name");
QelType const PtrInterface::_qelType = counted("Qel::PtrInterface", sizeof(PtrInterface), nullptr);
// The base pointers here form the chains that derivesFrom walks: Entity::NotifieeConst leads to
// this descriptor and then to PtrInterface.
QelType const PtrInterface::NotifieeConst::_qelType =
    counted("Qel::PtrInterface::NotifieeConst", sizeof(PtrInterface::NotifieeConst), &PtrInterface::_qelType);
QelType const GenericIf::_qelType = counted("Qel::GenericIf", sizeof(GenericIf), &PtrInterface::_qelType);
QelType const Entity::NotifieeConst::_qelType =
    counted("Qel::Entity::NotifieeConst", sizeof(Entity::NotifieeConst), &PtrInterface::NotifieeConst::_qelType);

// ---- the entity base ----

namespace {

// Reflective reads of the inherited attributes, for every entity type whose
// own hook leaves them to the base.
Ptr<GenericIf const> entityAttributeOp(void* object, bool flag, GenericIf::AttributeOp const& op, void*, void*,
                                       bool* notHandled) {
  auto* const entity = static_cast<Entity*>(object);
  uint32_t const id = op.attr ? op.attr->id : 0;
  // Unknown ids are handed back before the operation code is checked, so a write to some other
  // attribute is reported as not handled instead of raising here. The flag is only ever set to
  // true, so the caller must clear it beforehand.
  if (id != Entity::nameAttrId && id != Entity::fullNameAttrId && id != Entity::parentAttrIdAttr &&
      id != Entity::parentAttrNameAttrId) {
    *notHandled = true;
    return nullptr;
  }
  // From here on the id is one of the four inherited ones, and these can only be read.
  if (op.code != GenericIf::opRead) GenericIfImpl::throwOpNotSupportedException(op);
  switch (id) {
    case Entity::nameAttrId: {
      Name const name = entity->name();
      return GenericIfImpl::GenericIfValue<Name>::make(name, false);
    }
    case Entity::fullNameAttrId:
      return GenericIfImpl::GenericIfValue<Name>::make(Name(entity->fullName()), false);
    case Entity::parentAttrIdAttr:
      // The parent is wrapped as an entity reference and passes the caller's flag on; the other
      // three are wrapped as values with false.
      return GenericIfImpl::GenericIfPtrInterface<Entity>::make(Ptr<Entity>(entity->parent()), flag);
    // Only parentAttrNameAttrId can get here. An id added to the test above needs its own case, or
    // it would return the parent attribute name.
    default:
      return GenericIfImpl::GenericIfValue<String>::make(entity->parentAttrName(), false);
  }
}

// Does nothing, but gives Entity's descriptor a non-null childAttrLogIs hook that can be called.
void entityChildAttrLogIs(QelType const*, char const*, Ptr<PtrInterface> const&, Ptr<NboAttrLog::Out> const&) {}

}  // namespace

namespace {
QelAttr const kEntityAttrs[] = {QEL_ENTITY_BASE_ATTRS(&Entity::_qelType)};
}  // namespace

// attrCount bounds the scans in QelType::attr, so it must keep step with kEntityAttrs. Designated
// initialisers must stay in the order QelType declares its fields.
QelType const Entity::_qelType = {
    .name = "Qel::Entity",
    .size = uint32_t(sizeof(Entity)),
    .baseType = &PtrInterface::_qelType,
    .attrs = kEntityAttrs,
    .attrCount = 5,
    .ctorArgs = nullptr,
    .typeFlags = TypeFlags::lowBits | TypeFlags::entity,
    .newEntityForDir = nullptr,
    .newEntityForAttrLog = nullptr,
    .childAttrLogIs = &entityChildAttrLogIs,
    .FromVoidPointer = &GenericIfImpl::GenericIfPtrInterface<Entity>::FromPtrInterface,
    .genericIfFromCtorArgs = nullptr,
    .FromStrRep = &GenericIfImpl::GenericIfPtrInterface<Entity>::FromStrRep,
    .genericIfAttributeOp = &entityAttributeOp,
    .genericIfIterator = nullptr,
    .genericIfIteratorKey = nullptr,
    .genericIfNotifiee = nullptr,
};

}  // namespace Qel
