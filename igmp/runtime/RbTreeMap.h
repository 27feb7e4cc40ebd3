// Qel::RbTreeMap<N, K, V>: the typed ordered map of the model's keyed value
// collections (IntfConfig.staticJoinAcl, staticJoinSourceGroup, ...), over
// the runtime's Qel::RbTreeMapGeneric.
//
// Nodes are counted objects holding the key, the value and the tree's link
// block `qelLinks` (Qel::RbTreeMapNode<K, V> is such a node; a model node
// type may derive from it). K needs == and <; the map orders by K's <.
//
// Fields of the map, in order: the version word (1 at construction), the
// member count, the counted root (those of RbTreeMapGeneric).
//
// Lookups walk from the root (an equal key ends the search, a smaller key
// goes left, any other right); they allocate nothing. memberIs inserts a
// node or puts it in the place of the node with the same key. Both first
// compare with the last node (the largest key): a key at or beyond it is
// answered, or appended, without a walk, so that filling a map in ascending
// key order costs constant time per node (and rebalancing, amortised
// constant). memberDelAll removes every node in ascending order in linear
// time. Iterators hold
// the map, the counted current node, a version snapshot and a word cleared
// whenever they re-find their place: with an unchanged map they step to the
// in-order successor; after a change they search the smallest key greater
// than the current node's, so a walk may remove its current node first.
//
// Thread safety: none; a map belongs to its owner's thread.
#pragma once

#include <cstdint>

#include "Qel/PtrInterface.h"
#include "Qel/RbTreeMapGeneric.h"

namespace Qel {

// Fields: the key, the value, the links.
template <typename K, typename V>
class RbTreeMapNode : public PtrInterface {
 public:
  RbTreeMapNode(K const& key, V const& value) : key_(key), value_(value) {}

  K const& key() const { return key_; }
  V const& value() const { return value_; }
  void valueIs(V const& value) { value_ = value; }

 private:
  K key_;
  V value_;

 public:
  RbTreeLinks qelLinks;
};

// The default key, which a bookmark never stands on.
template <typename K>
struct RbTreeKeyTraits {
  static K defaultKey() { return K(); }
};

template <typename N, typename K, typename V>
class RbTreeMap : public RbTreeMapGeneric, public BaseRefCollection<PtrInterface>, public BaseCollection {
 public:
  RbTreeMap() = default;
  ~RbTreeMap() { clear(); }

  // The node with the key, or null.
  N* operator[](K const& key) const {
    if (N* const end = lastNode()) {
      if (key == end->key()) return end;
      if (end->key() < key) return nullptr;
    }
    PtrInterface* n = root();
    while (n) {
      N* const node = static_cast<N*>(n);
      if (key == node->key()) return node;
      n = key < node->key() ? linksOf(node).left.ptr() : linksOf(node).right.ptr();
    }
    return nullptr;
  }

  // The node with the key, or with the smallest greater key, or null.
  N* startAt(K const& key) const {
    if (N* const node = (*this)[key]) return node;
    return after(key);
  }

  // The node with the smallest key greater than `key`, or null.
  N* after(K const& key) const {
    N* candidate = nullptr;
    PtrInterface* n = root();
    while (n) {
      N* const node = static_cast<N*>(n);
      if (key < node->key()) {
        candidate = node;
        n = linksOf(node).left.ptr();
      } else {
        n = linksOf(node).right.ptr();
      }
    }
    return candidate;
  }

  N* first() const { return static_cast<N*>(leftmost(root())); }
  // The node with the largest key, or null.
  N* lastNode() const { return static_cast<N*>(last()); }

  // Inserts the node, or puts it in the place of the node with its key.
  void memberIs(N* node) {
    ptrdiff_t const offset = linkOffsetOf(node);
    if (N* const end = lastNode(); end && end->key() < node->key()) {
      memberNewChild(end, node, offset, 0, right);
      return;
    }
    PtrInterface* parent = nullptr;
    Side side = left;
    PtrInterface* n = root();
    while (n) {
      N* const at = static_cast<N*>(n);
      if (node->key() == at->key()) {
        memberReplace(at, node, offset, 0);
        return;
      }
      parent = at;
      side = node->key() < at->key() ? left : right;
      n = side == left ? linksOf(at).left.ptr() : linksOf(at).right.ptr();
    }
    memberNewChild(parent, node, offset, 0, side);
  }

  // Takes the node out; the map's reference goes.
  void memberDel(N* node) { _memberDelG(node); }
  // Takes every node out, in ascending key order, each as memberDel does.
  void memberDelAll() { memberDelAllG(); }
  // The same from the owner's destructor, without rebalancing
  // (RbTreeMapGeneric::memberDelAllUnbalancedG).
  void memberDelAllOfOwnerGone() { memberDelAllUnbalancedG(); }

  class IteratorConstBase {
   public:
    IteratorConstBase() = default;
    IteratorConstBase(IteratorConstBase const&) = default;
    IteratorConstBase& operator=(IteratorConstBase const&) = default;
    virtual ~IteratorConstBase() { RbTreeMap::iteratorDelete(*this); }

    void advance() {
      if (!current_ || !map_) return;
      if (map_->version() == version_) {
        current_ = static_cast<N*>(map_->successor(current_.ptr()));
      } else {
        current_ = map_->after(current_->key());
        version_ = map_->version();
        refound_ = 0;
      }
    }

    N* ptr() const { return current_.ptr(); }
    N* operator->() const { return current_.ptr(); }
    explicit operator bool() const { return bool(current_); }
    bool isNull() const { return !current_; }
    // A current node whose key is not the key type's default.
    bool hasBookmark() const { return current_ && !(current_->key() == RbTreeKeyTraits<K>::defaultKey()); }

   protected:
    friend class RbTreeMap;
    IteratorConstBase(RbTreeMap const& map, N* node) : map_(&map), current_(node), version_(map.version()) {}

    RbTreeMap const* map_ = nullptr;
    Ptr<N> current_;
    uint32_t version_ = 0;
    uint32_t refound_ = 0;
  };

  class IteratorConst : public IteratorConstBase {
   public:
    IteratorConst() = default;
    // At the smallest key.
    explicit IteratorConst(RbTreeMap const& map) : IteratorConstBase(map, map.first()) {}
    // At the key, or the smallest greater key.
    IteratorConst(RbTreeMap const& map, K const& key) : IteratorConstBase(map, map.startAt(key)) {}
    IteratorConst& operator++() {
      this->advance();
      return *this;
    }
  };
  using Iterator = IteratorConst;

  // Drops the iterator's current node.
  static void iteratorDelete(IteratorConstBase& it) { it.current_ = nullptr; }
  // A new counted pointer to the iterator's current node.
  static Ptr<N> iteratorSpaceCopy(IteratorConstBase const& it) { return it.current_; }

  IteratorConst iterator() const { return IteratorConst(*this); }
  IteratorConst iterator(K const& key) const { return IteratorConst(*this, key); }

 private:
  static RbTreeLinks const& linksOf(N const* node) { return node->qelLinks; }
  static ptrdiff_t linkOffsetOf(N* node) {
    return reinterpret_cast<char*>(&node->qelLinks) - reinterpret_cast<char*>(static_cast<PtrInterface*>(node));
  }
};

}  // namespace Qel
