// Qel::RbTreeMapGeneric: the runtime's intrusive red-black tree of counted
// nodes, the generic half of the model's typed Qel::RbTreeMap<N, K, V>.
//
// Every node holds a link block (Qel::RbTreeLinks) at a fixed offset inside
// it: the parent (plain pointer) with the colour, and the left and right
// children (counted). The tree holds its root counted, so every node is held by
// exactly one counted reference of the tree: its parent's child link, or the
// root pointer. Rebalancing moves those references around without changing
// any count; dropping the root releases the whole tree through the child
// links (recursion depth is the tree's height, at most 2 log2(n + 1)).
//
// The generic operations know nothing about keys: the typed map searches,
// then tells the tree where the node goes (memberNewChild), which node it
// replaces (memberReplace) or which node leaves (_memberDelG).
//
// Fields, in order: a version word (1 at construction, changed on every
// change of structure), the member count, the counted root; then the
// tree's own bookkeeping: the position of the link block in the nodes and
// the last node in order (the largest key), so that a typed map filled in
// ascending key order appends each node in constant time instead of
// searching from the root.
//
// Thread safety: none; a tree belongs to its owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Qel/PtrInterface.h"

namespace Qel {

// The links of one node: its parent (plain) and colour in one word (the
// colour in the lowest bit, which a counted object's address never uses),
// then its two counted children.
class RbTreeLinks {
 public:
  PtrInterface* parent() const { return reinterpret_cast<PtrInterface*>(parentAndColour_ & ~kRed); }
  void parentIs(PtrInterface* parent) { parentAndColour_ = reinterpret_cast<uintptr_t>(parent) | (parentAndColour_ & kRed); }
  bool red() const { return (parentAndColour_ & kRed) != 0; }
  void redIs(bool red) { parentAndColour_ = red ? parentAndColour_ | kRed : parentAndColour_ & ~kRed; }

  Ptr<PtrInterface> left;
  Ptr<PtrInterface> right;

 private:
  static constexpr uintptr_t kRed = 1;
  uintptr_t parentAndColour_ = 0;
};

// Bases of the typed ordered map (they hold nothing).
class BaseCollection {};
template <typename T>
class BaseRefCollection {};

class RbTreeMapGeneric {
 public:
  enum Side : uint32_t { left = 0, right = 1 };

  RbTreeMapGeneric() = default;
  RbTreeMapGeneric(RbTreeMapGeneric const&) = delete;
  RbTreeMapGeneric& operator=(RbTreeMapGeneric const&) = delete;
  ~RbTreeMapGeneric() { clear(); }

  uint32_t version() const { return version_; }
  uint32_t members() const { return count_; }
  PtrInterface* root() const { return root_.ptr(); }

  static RbTreeLinks& links(PtrInterface* node, ptrdiff_t linkOffset) {
    return *reinterpret_cast<RbTreeLinks*>(reinterpret_cast<char*>(node) + linkOffset);
  }
  static RbTreeLinks const& links(PtrInterface const* node, ptrdiff_t linkOffset) {
    return *reinterpret_cast<RbTreeLinks const*>(reinterpret_cast<char const*>(node) + linkOffset);
  }

  // Makes `node` (not in any tree) the `side` child of `parent`, whose child
  // there must be empty; with a null parent the tree must be empty and the
  // node becomes the root. Then rebalances. The tree takes a reference.
  void memberNewChild(PtrInterface* parent, PtrInterface* node, ptrdiff_t linkOffset, uint32_t flags, Side side);
  // Puts `node` (not in any tree) in the place of `old`, with old's links and
  // colour; old leaves the tree (its reference is dropped).
  void memberReplace(PtrInterface* old, PtrInterface* node, ptrdiff_t linkOffset, uint32_t flags);
  // Takes the node out of the tree and rebalances; the tree's reference is
  // dropped (hold one to keep the node).
  void _memberDelG(PtrInterface* node);
  // Takes every node out, one at a time in ascending order, each as
  // _memberDelG does (the tree stays balanced, counted and versioned at
  // every step, and each node leaves with clean links before its reference
  // goes). Linear in the members: the next node in order is found before
  // its predecessor leaves, with no search from the root.
  void memberDelAllG();
  // The same for a tree that its owner is destroying, which takes no node
  // in meanwhile: each smallest node leaves as above, its right child taking
  // its place, but the tree is not rebalanced (it stays an ordered tree,
  // counted and versioned, whose colours no longer hold).
  void memberDelAllUnbalancedG();
  // Drops the root: every node is released.
  void clear();

  ptrdiff_t linkOffset() const { return linkOffset_; }
  // In-order navigation through the links.
  PtrInterface* leftmost(PtrInterface* from) const;
  PtrInterface* successor(PtrInterface* node) const;
  // The last node in order, or null for an empty tree.
  PtrInterface* last() const { return last_; }

  // Whether the links obey the red-black rules, the parent links match and
  // last() is the last node (tests). Returns the black height, or -1 when
  // broken.
  int checkStructure() const;

 private:
  RbTreeLinks& L(PtrInterface* node) const { return links(node, linkOffset_); }
  Ptr<PtrInterface>& owningSlot(PtrInterface* node);
  PtrInterface* rightmostOf(PtrInterface* from) const;
  void rotateLeft(PtrInterface* x);
  void rotateRight(PtrInterface* x);
  void insertFixup(PtrInterface* z);
  void deleteFixup(PtrInterface* x, PtrInterface* xParent);
  Ptr<PtrInterface> transplant(PtrInterface* u, Ptr<PtrInterface> v);
  int checkNode(PtrInterface* node, PtrInterface* parent) const;

  uint32_t version_ = 1;
  uint32_t count_ = 0;
  Ptr<PtrInterface> root_;
  ptrdiff_t linkOffset_ = 0;
  PtrInterface* last_ = nullptr;
};

}  // namespace Qel
