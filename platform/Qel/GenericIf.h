// Qel::GenericIf: the runtime's reflective ("generic") interface. A GenericIf
// is a counted wrapper of one value or entity together with its type
// descriptor; clients that know a type only by its descriptor read and change
// attributes, walk keyed collections and observe changes through it, and the
// descriptors' hooks (Qel/Type.h) do the type-specific work.
//
// Objects handed to the hooks: for a value type, the address of the value;
// for an entity type, the entity as a Qel::Entity* (the hook casts it to its
// own class).
//
// Operation codes (AttributeOp::code):
//     0 read, 1 write, 2 delete, 3 member count, 4 version, 5 contains,
//     8 call a function attribute; value types also take the type-level
//     codes 9 is-default, 10 equal, 11 less (attr null).
//
// Each wrapper carries a trailing flag that the runtime passes with every
// object it hands to the hooks; the hooks store it unchanged in the wrappers
// they make and give it no meaning of their own.
//
// Thread safety: as for counted objects.
#pragma once

#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "Qel/PtrInterface.h"
#include "Qel/String.h"

namespace Qel {

struct QelType;
struct QelAttr;

class GenericIf : public PtrInterface {
 public:
  enum OpCode : uint32_t {
    opRead = 0,
    opWrite = 1,
    opDelete = 2,
    opMemberCount = 3,
    opVersion = 4,
    opContains = 5,
    opCall = 8,
    opIsDefault = 9,
    opEqual = 10,
    opLess = 11,
  };

  struct AttributeOp {
    QelAttr const* attr = nullptr;
    uint32_t code = 0;
  };

  // Argument lists of constructors, mutators and function calls.
  using Args = boost::container::small_vector<Ptr<GenericIf const>, 8>;

  // The observer of a generic notifiee: one call per change, with the
  // attribute id and, for keyed collections, the key's address.
  class NotifieeConst {
   public:
    virtual ~NotifieeConst();
    virtual void onRawAttribute(uint32_t attrId);
    virtual void onRawAttribute(uint32_t attrId, void const* key);
  };

  // Holds the observer of a generic notifiee: a plain pointer, not counted.
  // The observer must outlive the notifiee, or the notifiee must be
  // unregistered before the observer dies.
  class Notifier {
   public:
    explicit Notifier(NotifieeConst* observer = nullptr) : observer_(observer) {}
    NotifieeConst* observer() const { return observer_; }
    void observerIs(NotifieeConst* observer) { observer_ = observer; }

   private:
    NotifieeConst* observer_;
  };

  // One reflective walk over a keyed collection: the attribute, the position
  // object made by the type's iterator hook, and the trailing flag.
  struct Iterator {
    struct IteratorVTable {
      Ptr<GenericIf const> (*iterObj)(Iterator const&);
      Ptr<GenericIf const> (*iterKey)(Iterator const&);
      bool (*iterNonnull)(Iterator const&);
      void (*iterInc)(Iterator const&);
      void (*iterDel)(Iterator const&);
    };
    QelAttr const* attr = nullptr;
    void* position = nullptr;
    bool flag = false;
  };

  explicit GenericIf(bool flag = false) : flag_(flag) {}

  QelType const* fwkType() const override;
  ~GenericIf() override;
  // The wrapped object's type.
  virtual QelType const* type() const = 0;
  // The wrapped object's address when `t` is its type (or, for entities, one
  // of its base types); otherwise raises the type error.
  virtual void* voidPtrIs(QelType const* t) const = 0;
  virtual uint32_t hash() const = 0;
  // The text form of the wrapped object.
  virtual String strRep() const = 0;

  bool flag() const { return flag_; }

  // Client operations, through the type's hooks.
  // One operation on an attribute; raises OpNotSupportedException when the
  // type has no attribute hook or the hook does not handle the attribute.
  Ptr<GenericIf const> attributeOp(QelAttr const* attr, uint32_t code, void* key = nullptr,
                                   void* args = nullptr) const;
  Ptr<GenericIf const> attributeOp(char const* attrName, uint32_t code, void* key = nullptr,
                                   void* args = nullptr) const;
  // A type-level operation of a value type (codes 9 to 11).
  Ptr<GenericIf const> typeOp(uint32_t code, void* key = nullptr) const;

  static QelType const _qelType;

 private:
  bool flag_;
};

// A reflective walk over one keyed collection attribute, started by the
// type's iterator hook and ended (iterDel) when this object goes.
class GenericIfIteration {
 public:
  // At the first member; `valid()` is false when the type offers no walk
  // over the attribute.
  GenericIfIteration(GenericIf const& object, QelAttr const* attr);
  // At the member with `key` (the end when absent).
  GenericIfIteration(GenericIf const& object, QelAttr const* attr, void* key);
  GenericIfIteration(GenericIfIteration const&) = delete;
  GenericIfIteration& operator=(GenericIfIteration const&) = delete;
  ~GenericIfIteration();

  bool valid() const { return vtable_ != nullptr; }
  bool nonnull() const { return vtable_ && vtable_->iterNonnull(iterator_); }
  Ptr<GenericIf const> obj() const { return vtable_->iterObj(iterator_); }
  Ptr<GenericIf const> key() const { return vtable_->iterKey(iterator_); }
  void inc() { vtable_->iterInc(iterator_); }

 private:
  GenericIf::Iterator iterator_;
  GenericIf::Iterator::IteratorVTable const* vtable_ = nullptr;
};

}  // namespace Qel
