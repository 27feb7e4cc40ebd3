/*
 * Runs reflective operations on a wrapped object by handing its address and an operation code to
 * the hooks of its type descriptor. An attribute operation climbs from the object's type through
 * its base types until a hook handles it, and raises an error if none does. An iteration gets its
 * position and function table from the type's iterator hook and gives the position up through that
 * table when it ends. The wrappers of entities, other counted objects and enumerations are made
 * through wrapperReady, and they check the requested type before giving out an address.
 */
#include "Qel/GenericIf.h"

#include <string>

#include "Qel/Entity.h"
#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"

namespace Qel {

GenericIf::NotifieeConst::~NotifieeConst() = default;
// Both forms do nothing by default and neither calls the other, so an observer that overrides just
// one hears nothing of changes reported through the other.
void GenericIf::NotifieeConst::onRawAttribute(uint32_t) {}
void GenericIf::NotifieeConst::onRawAttribute(uint32_t, void const*) {}

GenericIf::~GenericIf() = default;

QelType const* GenericIf::fwkType() const { return &_qelType; }

Ptr<GenericIf const> GenericIf::attributeOp(QelAttr const* attr, uint32_t code, void* key, void* args) const {
  AttributeOp const op{attr, code};
  // The type's own hook first, then its base types' (entity types leave
  // the inherited attributes to Qel::Entity's).
  for (QelType const* t = type(); t; t = t->baseType) {
    if (!t->genericIfAttributeOp) continue;
    bool notHandled = false;
    // The address is requested as t, which may be a base type. Entity and counted-object wrappers
    // accept that; value and enumeration wrappers take their exact type alone and raise a type
    // error otherwise.
    Ptr<GenericIf const> result = t->genericIfAttributeOp(voidPtrIs(t), flag(), op, key, args, &notHandled);
    // Only notHandled decides whether the climb goes on: a null result is a valid answer, as from
    // a scalar write.
    if (!notHandled) return result;
  }
  GenericIfImpl::throwOpNotSupportedException(op);
}

Ptr<GenericIf const> GenericIf::attributeOp(char const* attrName, uint32_t code, void* key, void* args) const {
  QelAttr const* const attr = type()->attr(attrName);
  if (!attr) throw OpNotSupportedException(std::string(type()->name) + " has no attribute " + attrName);
  return attributeOp(attr, code, key, args);
}

// The cast picks the QelAttr overload; a bare nullptr would fit the attribute-name overload
// equally well and not compile.
Ptr<GenericIf const> GenericIf::typeOp(uint32_t code, void* key) const { return attributeOp(static_cast<QelAttr const*>(nullptr), code, key); }

GenericIfIteration::GenericIfIteration(GenericIf const& object, QelAttr const* attr) {
  QelType const* const t = object.type();
  iterator_.attr = attr;
  iterator_.flag = object.flag();
  if (t->genericIfIterator) iterator_.position = t->genericIfIterator(object.voidPtrIs(t), attr, &vtable_);
  // valid(), nonnull() and the destructor look at vtable_ alone, so it must be null when there is
  // no position, even if the hook filled it in. obj(), key() and inc() do not test it, so callers
  // check first.
  if (!iterator_.position) vtable_ = nullptr;
}

GenericIfIteration::GenericIfIteration(GenericIf const& object, QelAttr const* attr, void* key) {
  QelType const* const t = object.type();
  iterator_.attr = attr;
  iterator_.flag = object.flag();
  if (t->genericIfIteratorKey) iterator_.position = t->genericIfIteratorKey(object.voidPtrIs(t), attr, key, &vtable_);
  if (!iterator_.position) vtable_ = nullptr;
}

GenericIfIteration::~GenericIfIteration() {
  // A non-null table means the hook made a position. Copying is deleted, so iterDel runs once for
  // it.
  if (vtable_) vtable_->iterDel(iterator_);
}

namespace GenericIfImpl {

// Code 0 on attribute "mtu" of type "Port" gives "operation 0 not supported on attribute mtu of
// Port"; code 10 with no attribute gives just "operation 10 not supported".
void throwOpNotSupportedException(GenericIf::AttributeOp const& op) {
  std::string text = "operation " + std::to_string(op.code) + " not supported";
  if (op.attr) {
    text += std::string(" on attribute ") + op.attr->name;
    if (op.attr->ownerType) text += std::string(" of ") + op.attr->ownerType->name;
  }
  throw OpNotSupportedException(text);
}

void throwTypeException(QelType const* type) {
  throw TypeException(std::string("value is not of type ") + (type ? type->name : "(none)"));
}

void throwUnhashableException(QelType const* type) {
  throw UnhashableException(std::string("unhashable type: ") + (type ? type->name : "(none)"));
}

// Expects a newly allocated wrapper that no Ptr holds yet; the returned Ptr is the first to count
// it.
Ptr<GenericIf const> wrapperReady(GenericIf* wrapper) {
  wrapper->PtrInterface::hasNotificationActiveIs(true);
  return Ptr<GenericIf const>(wrapper);
}

namespace detail {
void throwArgCount(char const* what, size_t expected, size_t given) {
  throw TypeException(std::string(what) + " takes " + std::to_string(expected) + " argument(s), " +
                      std::to_string(given) + " given");
}
}  // namespace detail

GenericIfPtrInterface<Entity>::~GenericIfPtrInterface() = default;

QelType const* GenericIfPtrInterface<Entity>::type() const {
  // A wrapped null still reports a type, so callers can use type() without testing for null first.
  return entity_ ? entity_->fwkType() : &Entity::_qelType;
}

void* GenericIfPtrInterface<Entity>::voidPtrIs(QelType const* t) const {
  if (!type()->derivesFrom(t)) throwTypeException(type());
  // Hooks cast this void pointer back to Entity* before casting down to their own class, so it has
  // to leave here as an Entity*.
  return static_cast<Entity*>(entity_.ptr());
}

uint32_t GenericIfPtrInterface<Entity>::hash() const {
  // Hashes identity, not content: two wrappers of one entity hash alike, whatever its name or
  // attributes.
  return qelHashU64(uint64_t(reinterpret_cast<uintptr_t>(entity_.ptr())));
}

String GenericIfPtrInterface<Entity>::strRep() const { return entity_ ? entity_->fullName() : String(); }

Ptr<GenericIf const> GenericIfPtrInterface<Entity>::make(Ptr<Entity> entity, bool flag) {
  return wrapperReady(
      AllocTrackTypeInfo::newObject<GenericIfPtrInterface>(AllocTrackTypeInfo::of<GenericIf>(), std::move(entity), flag));
}

Ptr<GenericIf const> GenericIfPtrInterface<Entity>::FromPtrInterface(QelType const*, void const* object, bool flag) {
  // The address must have been an Entity* when it became void*, since the cast back cannot adjust
  // it. The descriptor argument is ignored because the wrapper asks the entity for its type.
  return make(Ptr<Entity>(static_cast<Entity*>(const_cast<void*>(object))), flag);
}

Ptr<GenericIf const> GenericIfPtrInterface<Entity>::FromStrRep(QelType const* type, String const& text, bool) {
  throw RangeException(std::string("no entity of type ") + type->name + " named '" + text.stringValue() + "'");
}

GenericIfPtrInterface<PtrInterface>::~GenericIfPtrInterface() = default;

QelType const* GenericIfPtrInterface<PtrInterface>::type() const {
  return object_ ? object_->fwkType() : &PtrInterface::_qelType;
}

void* GenericIfPtrInterface<PtrInterface>::voidPtrIs(QelType const* t) const {
  if (!type()->derivesFrom(t)) throwTypeException(type());
  return object_.ptr();
}

uint32_t GenericIfPtrInterface<PtrInterface>::hash() const {
  return qelHashU64(uint64_t(reinterpret_cast<uintptr_t>(object_.ptr())));
}

String GenericIfPtrInterface<PtrInterface>::strRep() const { return object_ ? String(type()->name) : String(); }

Ptr<GenericIf const> GenericIfPtrInterface<PtrInterface>::make(Ptr<PtrInterface> object, bool flag) {
  return wrapperReady(AllocTrackTypeInfo::newObject<GenericIfPtrInterface>(AllocTrackTypeInfo::of<GenericIf>(),
                                                                           std::move(object), flag));
}

Ptr<GenericIf const> GenericIfPtrInterface<PtrInterface>::FromPtrInterface(QelType const*, void const* object,
                                                                            bool flag) {
  // The same rule holds here with PtrInterface*: a pointer to another class must be converted to
  // it before it becomes void*.
  return make(Ptr<PtrInterface>(static_cast<PtrInterface*>(const_cast<void*>(object))), flag);
}

Ptr<GenericIf const> GenericIfPtrInterface<PtrInterface>::FromStrRep(QelType const* type, String const& text, bool) {
  throw RangeException(std::string("no object of type ") + type->name + " can be made from '" + text.stringValue() +
                       "'");
}

void* GenericIfEnum<unsigned int>::voidPtrIs(QelType const* t) const {
  // Different enumerations share the same unsigned storage, so comparing descriptors is what keeps
  // a value of one from being read as another.
  if (t != type_) throwTypeException(type_);
  return const_cast<unsigned int*>(&value_);
}

Ptr<GenericIf const> GenericIfEnum<unsigned int>::make(QelType const* type, unsigned int value, bool flag) {
  return wrapperReady(
      AllocTrackTypeInfo::newObject<GenericIfEnum>(AllocTrackTypeInfo::of<GenericIf>(), type, value, flag));
}

Ptr<GenericIf const> GenericIfEnum<unsigned int>::FromVoidPointer(QelType const* type, void const* object, bool flag) {
  // Copies the number out, so the address need only stay valid during this call.
  return make(type, object ? *static_cast<unsigned int const*>(object) : 0u, flag);
}

Ptr<GenericIf const> GenericIfEnum<unsigned int>::FromStrRep(QelType const* type, String const& text, bool flag) {
  StrIter it = text.begin();
  unsigned int const value = EnumType<unsigned int>::sequenceToValue(it, text.end(), type);
  // Runs second because it checks from the point where sequenceToValue left the iterator.
  strepToValueEnd(it, text.end());
  return make(type, value, flag);
}

Ptr<GenericIf const> wrapAttrValue(QelAttr const* attr, void const* address, bool flag) {
  return attr->valueType->genericIf(address, flag);
}

// Taking Entity const* here makes the compiler convert a derived pointer before it turns into
// void*, which is the form FromPtrInterface casts back from.
Ptr<GenericIf const> wrapAttrValue(QelAttr const* attr, Entity const* entity, bool flag) {
  return attr->valueType->genericIf(static_cast<void const*>(entity), flag);
}

Ptr<GenericIf const> wrapAttrValue(QelAttr const* attr, PtrInterface const* object, bool flag) {
  return attr->valueType->genericIf(static_cast<void const*>(object), flag);
}

Ptr<GenericIf const> wrapAttrIndex(QelAttr const* attr, void const* address, bool flag) {
  // An explicit key type wins; keyName is consulted just when there is none.
  QelType const* keyType = attr->keyType;
  if (!keyType && attr->keyName && attr->valueType) {
    // A collection of values that hold their key names the key by the
    // value type's attribute.
    QelAttr const* const keyAttr = attr->valueType->attr(attr->keyName);
    // A keyName that the value type does not have leaves keyType null and ends in the same error
    // as an attribute with no key at all.
    if (keyAttr) keyType = keyAttr->valueType;
  }
  if (!keyType) throw OpNotSupportedException(std::string("attribute ") + attr->name + " has no key");
  return keyType->genericIf(address, flag);
}

}  // namespace GenericIfImpl
}  // namespace Qel
