// QelQuipu::QelQuipuMap: a table front end (Quipu/QuipuMap.h) that belongs to
// a collection attribute of a runtime entity, such as the four tables of
// the IGMP status entity.
//
// Binding (entity(name, entity, keyFn, collFn), once, from the entity's
// constructor):
//   - the table is named after the attribute; its debug handler is
//     "QuipuTemp-<name>" and its path "<entity name>/<name>";
//   - the owner's callbacks end in the entity's member functions: a changed
//     or removed key in (entity->*keyFn)(key), the collection in
//     (entity->*collFn)(); they read the entity when they run, so a virtual
//     member reaches the entity's override;
//   - a process-local writer serves the table at once, so the entity works
//     stand-alone before anybody opens the table.
//
// Following the entity (handleParent(), whenever the entity's parent
// changes):
//   - first parent P: the path becomes "<full name of P>/<entity
//     name>/<name>"; a table not opened yet gets a fresh local writer there
//     (entries written before are gone), an opened table is opened again at
//     the new path with its descriptor; the path changes only once the new
//     implementation stands, and a failure leaves the table as it was;
//   - another parent while it has one: refused with
//     Dovra::InvalidInitializeException "Entity <name> already
//     initialized", nothing changed;
//   - no parent any more: the path is relative again and the table is taken
//     out of service (controlDetach: a placeholder answers, writes are
//     refused); a later parent opens it again as a first parent does. An
//     entity that never had a parent keeps its local writer.
// Every path component taken from a name (entity name, table name, the
// parent's full name) must be a safe file name, the rule of table names
// (Quipu/RootPath.h: non-empty, no '/', not starting with '.', no control
// character); a name that is not is refused with
// Dovra::InvalidInitializeException before anything changes.
//
// QelQuipu::QelQuipuMapValueWrapper<Record, Key, &Record::key> is the value
// type of such tables: the record itself (its bytes are the slot's value
// bytes, and its type name is the one the slot file records) with fwkKey(),
// the record's key.
//
// IteratorConst walks the table by value: it holds a copy of the current
// entry; corruption met on the way is reported to the table (a reader-mode
// table detaches) and ends the walk, in writer mode the table's exception
// passes.
//
// Used on the thread of the entity's event loop, like the front end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Qel/Entity.h"
#include "Qel/PtrInterface.h"
#include "Qel/String.h"
#include "Quipu/QuipuMap.h"
#include "Quipu/RootPath.h"

namespace QelQuipu {

template <typename Record, typename Key, auto keyMember>
struct QelQuipuMapValueWrapper : Record {
  using Record::Record;
  QelQuipuMapValueWrapper() = default;
  QelQuipuMapValueWrapper(Record const& record) : Record(record) {}  // NOLINT: a record is a table value

  // The slot file records the record's own type name.
  static std::string valueTypeName() { return Quipu::valueTypeName<Record>(); }
  decltype(auto) fwkKey() const { return std::invoke(keyMember, static_cast<Record const&>(*this)); }
};

template <typename Entity, typename Value, typename Key, typename OpsT = Quipu::Ops<Key, Value>,
          template <typename> class Impls = Quipu::ReaderImplementations>
class QelQuipuMap : public Quipu::QuipuMap<Key, Value, OpsT, Impls> {
  using Base = Quipu::QuipuMap<Key, Value, OpsT, Impls>;

 public:
  using Impl = typename Base::Impl;
  using NotifySet = typename Base::NotifySet;
  class IteratorConst;
  class Iterator;

  QelQuipuMap() = default;
  ~QelQuipuMap() override;

  // Binds the table to `entity` under the attribute name `name`. keyFn is
  // called with a key (by reference or by value), collFn with nothing.
  template <typename KeyFn, typename CollFn>
  void entity(Qel::String const& name, Entity* entity, KeyFn keyFn, CollFn collFn);
  // Follows the entity's parent (see above).
  void handleParent();

  bool validateFiles() override;
  // The entity's type name ("Igmp::Quipu::Status"); empty before entity().
  std::string classType() const override;

  Entity* boundEntity() const { return entity_; }
  bool parented() const { return parented_; }

 private:
  std::string entityName() const { return entity_ ? entity_->name().stringValue() : std::string(); }
  // Raises Dovra::InvalidInitializeException when `component` is not one
  // safe path component, or `path` not a safe table name.
  static void checkComponent(char const* function, std::string const& component, std::string const& path);
  static void checkPath(char const* function, std::string const& path);
  static Key keyOf(Value const& value) {
    if constexpr (requires { value.fwkKey(); }) {
      return value.fwkKey();
    } else {
      return OpsT::keyOf(value);
    }
  }

  Entity* entity_ = nullptr;
  bool parented_ = false;
};

// ==================================================================== iterators

template <typename E, typename V, typename K, typename O, template <typename> class I>
class QelQuipuMap<E, V, K, O, I>::IteratorConst {
 public:
  // At the first entry.
  explicit IteratorConst(QelQuipuMap const* table) : table_(table), base_(table), current_(start(table)) {
    if (!table_) return;
    valid_ = base_.first(current_);
  }
  // At `key`, or at the entry after it in walk order when it is absent.
  IteratorConst(QelQuipuMap const* table, K const& key) : table_(table), base_(table), current_(start(table)) {
    if (!table_) return;
    bool found = false;
    try {
      current_ = *table_->impl()->lookup(key, found, nullptr);
    } catch (Dovra::CorruptionDetectedException const& e) {
      table_->reportCorruption(e.msg());
      current_ = table_->ops().defaultValue();
      found = false;
    }
    valid_ = found ? true : base_.next(key, current_);
  }

  // Moves to the next entry; false at the end.
  bool advance() {
    if (!table_) return false;
    K const k = keyOf(current_);
    valid_ = base_.next(k, current_);
    return valid_;
  }
  IteratorConst& operator++() {
    advance();
    return *this;
  }

  bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }
  // The current entry's key; the table's default key when not valid.
  K key() const {
    if (valid_) return keyOf(current_);
    return table_ ? table_->ops().defaultKey() : K{};
  }
  V const& value() const { return current_; }
  V const& operator*() const { return current_; }
  V const* operator->() const { return &current_; }

 protected:
  static V start(QelQuipuMap const* table) { return table ? table->ops().defaultValue() : V{}; }

  QelQuipuMap const* table_;
  typename Base::BaseIterator base_;
  V current_;
  bool valid_ = false;
};

// The same walk over a table the caller may change (the entity's delete by
// iterator reads valid() and key()).
template <typename E, typename V, typename K, typename O, template <typename> class I>
class QelQuipuMap<E, V, K, O, I>::Iterator : public IteratorConst {
 public:
  explicit Iterator(QelQuipuMap* table) : IteratorConst(table) {}
  Iterator(QelQuipuMap* table, K const& key) : IteratorConst(table, key) {}
  Iterator& operator++() {
    this->advance();
    return *this;
  }
};

// ==================================================================== binding

template <typename E, typename V, typename K, typename O, template <typename> class I>
QelQuipuMap<E, V, K, O, I>::~QelQuipuMap() {
  if (this->debugHandler_) DOVRA_TRACE(*this->debugHandler_, 2, "QelQuipuMap::~QelQuipuMap() deleting state");
}

template <typename E, typename V, typename K, typename O, template <typename> class I>
void QelQuipuMap<E, V, K, O, I>::checkComponent(char const* function, std::string const& component,
                                                std::string const& path) {
  std::string reason;
  if (component.find('/') != std::string::npos) {
    reason = "'" + component + "' holds a '/'";
  } else if (!Quipu::RootPath::validName(component, reason) || !Quipu::RootPath::validName(path, reason)) {
    // reason set
  } else {
    return;
  }
  throw Dovra::InvalidInitializeException(
      std::string("QelQuipuMap::") + function + "() invalid table path '" + path + "': " + reason, true);
}

template <typename E, typename V, typename K, typename O, template <typename> class I>
void QelQuipuMap<E, V, K, O, I>::checkPath(char const* function, std::string const& path) {
  std::string reason;
  if (Quipu::RootPath::validName(path, reason)) return;
  throw Dovra::InvalidInitializeException(
      std::string("QelQuipuMap::") + function + "() invalid table path '" + path + "': " + reason, true);
}

template <typename E, typename V, typename K, typename O, template <typename> class I>
template <typename KeyFn, typename CollFn>
void QelQuipuMap<E, V, K, O, I>::entity(Qel::String const& name, E* entity, KeyFn keyFn, CollFn collFn) {
  std::string const table = name.stringValue();
  std::string const own = entity ? entity->name().stringValue() : std::string();
  std::string const path = own + "/" + table;
  checkComponent("entity", own, path);
  checkComponent("entity", table, path);

  auto handler = Dovra::Platform::getDebugHandler("QuipuTemp-" + table);
  entity_ = entity;
  this->tableName_ = table;
  this->retired_.handler(std::move(this->debugHandler_));
  this->debugHandler_ = std::move(handler);
  this->path_ = path;
  this->entityNotifyIs(NotifySet(
      [this, collFn] { std::invoke(collFn, entity_); },
      [this, keyFn](V const& value) { std::invoke(keyFn, entity_, keyOf(value)); },
      [this, keyFn](K const& key) { std::invoke(keyFn, entity_, key); },
      [this, keyFn](K const& key) { std::invoke(keyFn, entity_, key); }));
  DOVRA_TRACE(*this->debugHandler_, 5, "QelQuipuMap::entity() creating local QuipuWriter " << this->path_);
  auto local = this->createDefaultLocalWriter(*this->debugHandler_);
  this->retireImpl(std::move(this->impl_));
  this->impl_ = std::move(local);
}

template <typename E, typename V, typename K, typename O, template <typename> class I>
void QelQuipuMap<E, V, K, O, I>::handleParent() {
  Dovra::Platform::DebugHandler& h = this->debugHandler();
  std::string const own = entityName();
  Qel::Ptr<Qel::Entity const> const parent(entity_ ? entity_->parent() : nullptr);
  if (!parent) {
    std::string const relative = own + "/" + this->tableName_;
    if (!parented_) {
      // Never had a parent: it stays the stand-alone table it is.
      DOVRA_TRACE(h, 5, "QelQuipuMap::handleParent(): " << this->path_ << " has no parent, stays stand-alone");
      return;
    }
    this->path_ = relative;
    DOVRA_TRACE(h, 5, "QelQuipuMap::handleParent(): " << this->path_ << " is now an orphan");
    this->controlDetach();
    parented_ = false;
    return;
  }
  std::string const full = parent->fullName().stringValue() + "/" + own + "/" + this->tableName_;
  checkPath("handleParent", full);
  if (parented_) throw Dovra::InvalidInitializeException("Entity " + own + " already initialized", true);
  std::string const old = this->path_;
  DOVRA_TRACE(h, 5, "QelQuipuMap::handleParent(): old: " << old << " new: " << full);
  this->path_ = full;
  try {
    if (this->initialized_) {
      // An opened table moves with its descriptor.
      Quipu::MapDescriptor const md = this->md_;
      this->checkDescriptor(md);
      this->open(md);
    } else {
      auto local = this->createDefaultLocalWriter(h);
      this->retireImpl(std::move(this->impl_));
      this->impl_ = std::move(local);
    }
  } catch (...) {
    this->path_ = old;
    throw;
  }
  parented_ = true;
}

template <typename E, typename V, typename K, typename O, template <typename> class I>
bool QelQuipuMap<E, V, K, O, I>::validateFiles() {
  DOVRA_TRACE(this->debugHandler(), 5, "QelQuipuMap::validateFiles() delegating to QuipuMap::validateFiles");
  return Base::validateFiles();
}

template <typename E, typename V, typename K, typename O, template <typename> class I>
std::string QelQuipuMap<E, V, K, O, I>::classType() const {
  if (!entity_) return std::string();
  return Dovra::demangle(typeid(*entity_).name());
}

}  // namespace QelQuipu
