/*
 * Inserts, replaces and removes nodes of a red-black tree whose links live inside counted nodes.
 * Rotations, memberReplace() and transplant() reach the counted pointer that holds a node through
 * owningSlot(), so parent links must be right before they run. Insertion and balanced removal
 * relink first, then repair colours upwards with the two rotations. memberNewChild() and
 * memberReplace() set the link offset that L() uses, so all nodes of a tree must share it.
 */
#include "Qel/RbTreeMapGeneric.h"

#include "Qel/Exception.h"

namespace Qel {

namespace {
// A missing child counts as black, so deleteFixup() can test both of a sibling's children without
// checking for null.
inline bool isRed(RbTreeLinks const* l) { return l && l->red(); }
}  // namespace

// A node that is not its parent's left child is taken to be the right one, so the slot must not be
// emptied before it is asked for. A null parent gives root_, even for a node outside the tree;
// _memberDelG() turns such nodes away first.
Ptr<PtrInterface>& RbTreeMapGeneric::owningSlot(PtrInterface* node) {
  PtrInterface* const parent = L(node).parent();
  if (!parent) return root_;
  RbTreeLinks& pl = L(parent);
  return pl.left.ptr() == node ? pl.left : pl.right;
}

// Every change of links below moves counted references from one slot to
// another (std::move of a Ptr), so no count changes while rebalancing.
void RbTreeMapGeneric::rotateLeft(PtrInterface* x) {
  RbTreeLinks& lx = L(x);
  // x must have a right child. With x = 1, y = 3 and 2 as y's left child, 3 takes 1's slot, 1
  // becomes 3's left child and 2 becomes 1's right child: the order stays 1, 2, 3.
  Ptr<PtrInterface> y = std::move(lx.right);
  RbTreeLinks& ly = L(y.ptr());
  lx.right = std::move(ly.left);
  if (lx.right) L(lx.right.ptr()).parentIs(x);
  Ptr<PtrInterface>& slot = owningSlot(x);
  Ptr<PtrInterface> xRef = std::move(slot);
  ly.parentIs(lx.parent());
  PtrInterface* const yRaw = y.ptr();
  slot = std::move(y);
  ly.left = std::move(xRef);
  lx.parentIs(yRaw);
}

void RbTreeMapGeneric::rotateRight(PtrInterface* x) {
  RbTreeLinks& lx = L(x);
  Ptr<PtrInterface> y = std::move(lx.left);
  RbTreeLinks& ly = L(y.ptr());
  lx.left = std::move(ly.right);
  if (lx.left) L(lx.left.ptr()).parentIs(x);
  Ptr<PtrInterface>& slot = owningSlot(x);
  Ptr<PtrInterface> xRef = std::move(slot);
  ly.parentIs(lx.parent());
  PtrInterface* const yRaw = y.ptr();
  slot = std::move(y);
  ly.right = std::move(xRef);
  lx.parentIs(yRaw);
}

void RbTreeMapGeneric::memberNewChild(PtrInterface* parent, PtrInterface* node, ptrdiff_t linkOffset, uint32_t,
                                      Side side) {
  linkOffset_ = linkOffset;
  RbTreeLinks& ln = L(node);
  if (ln.parent() || ln.left || ln.right || node == root_.ptr()) {
    throwInternalException("RbTreeMapGeneric::memberNewChild() with a node that is in a tree");
  }
  if (!parent) {
    if (root_) throwInternalException("RbTreeMapGeneric::memberNewChild() without a parent in a non-empty tree");
    root_ = node;
    last_ = node;
  } else {
    Ptr<PtrInterface>& child = side == left ? L(parent).left : L(parent).right;
    if (child) throwInternalException("RbTreeMapGeneric::memberNewChild() on an occupied child");
    child = node;
    // Only a right child of the last node can follow it in order; a left child sorts before it.
    if (side == right && parent == last_) last_ = node;
  }
  ln.parentIs(parent);
  // A red node adds nothing to the black count of its path, so only a red parent or a red root is
  // left to repair.
  ln.redIs(true);
  insertFixup(node);
  ++count_;
  ++version_;
}

// A red uncle lets the repair move up: parent and uncle turn black, the grandparent red, and the
// loop resumes there. Otherwise one or two rotations end it. Inserting 1, 2, 3 in order puts red 3
// under red 2 under black 1: 2 turns black, 1 red, and rotateLeft(1) makes 2 the root.
void RbTreeMapGeneric::insertFixup(PtrInterface* z) {
  while (L(z).parent() && L(L(z).parent()).red()) {
    PtrInterface* const p = L(z).parent();
    PtrInterface* const g = L(p).parent();  // exists: a red node is never the root
    if (p == L(g).left.ptr()) {
      PtrInterface* const uncle = L(g).right.ptr();
      if (uncle && L(uncle).red()) {
        L(p).redIs(false);
        L(uncle).redIs(false);
        L(g).redIs(true);
        z = g;
        continue;
      }
      if (z == L(p).right.ptr()) {
        z = p;
        rotateLeft(z);
      }
      PtrInterface* const p2 = L(z).parent();
      PtrInterface* const g2 = L(p2).parent();
      L(p2).redIs(false);
      L(g2).redIs(true);
      rotateRight(g2);
    } else {
      PtrInterface* const uncle = L(g).left.ptr();
      if (uncle && L(uncle).red()) {
        L(p).redIs(false);
        L(uncle).redIs(false);
        L(g).redIs(true);
        z = g;
        continue;
      }
      if (z == L(p).left.ptr()) {
        z = p;
        rotateRight(z);
      }
      PtrInterface* const p2 = L(z).parent();
      PtrInterface* const g2 = L(p2).parent();
      L(p2).redIs(false);
      L(g2).redIs(true);
      rotateLeft(g2);
    }
  }
  L(root_.ptr()).redIs(false);
}

void RbTreeMapGeneric::memberReplace(PtrInterface* old, PtrInterface* node, ptrdiff_t linkOffset, uint32_t) {
  linkOffset_ = linkOffset;
  if (old == node) return;
  RbTreeLinks& lo = L(old);
  RbTreeLinks& ln = L(node);
  // Found before old's parent link is cleared, because owningSlot() reads that link.
  Ptr<PtrInterface>& slot = owningSlot(old);
  ln.parentIs(lo.parent());
  ln.redIs(lo.red());
  ln.left = std::move(lo.left);
  ln.right = std::move(lo.right);
  if (ln.left) L(ln.left.ptr()).parentIs(node);
  if (ln.right) L(ln.right.ptr()).parentIs(node);
  lo.parentIs(nullptr);
  lo.redIs(false);
  // Holds old until the method returns, so last_ and version_ are already up to date if dropping
  // it destroys old.
  Ptr<PtrInterface> const oldRef = std::move(slot);
  slot = node;
  if (old == last_) last_ = node;
  ++version_;
}

// v may be null. The returned reference keeps u alive, and u's own links stay as they were, since
// _memberDelG() goes on reading them.
Ptr<PtrInterface> RbTreeMapGeneric::transplant(PtrInterface* u, Ptr<PtrInterface> v) {
  Ptr<PtrInterface>& slot = owningSlot(u);
  Ptr<PtrInterface> uRef = std::move(slot);
  if (v) L(v.ptr()).parentIs(L(u).parent());
  slot = std::move(v);
  return uRef;
}

void RbTreeMapGeneric::_memberDelG(PtrInterface* z) {
  RbTreeLinks& lz = L(z);
  if (!lz.parent() && root_.ptr() != z) return;  // not in this tree
  // The last node has no right child: its predecessor is the last of its
  // left subtree, else its parent (whose right child it is).
  if (z == last_) last_ = lz.left ? rightmostOf(lz.left.ptr()) : lz.parent();
  // The colour lost from the paths: z's own or, with two children, that of y, which takes z's
  // place and colour. x, which may be null, moves into the gap; xParent is tracked apart because a
  // null x has no parent link.
  bool removedRed = lz.red();
  PtrInterface* x = nullptr;
  PtrInterface* xParent = nullptr;
  Ptr<PtrInterface> zRef;
  if (!lz.left) {
    x = lz.right.ptr();
    xParent = lz.parent();
    zRef = transplant(z, std::move(lz.right));
  } else if (!lz.right) {
    x = lz.left.ptr();
    xParent = lz.parent();
    zRef = transplant(z, std::move(lz.left));
  } else {
    PtrInterface* const y = leftmost(lz.right.ptr());
    RbTreeLinks& ly = L(y);
    removedRed = ly.red();
    x = ly.right.ptr();
    Ptr<PtrInterface> yRef;
    // Here x stays below y, so the gap's parent is y itself and not z, which is leaving.
    if (ly.parent() == z) {
      xParent = y;
      yRef = std::move(lz.right);
    } else {
      xParent = ly.parent();
      yRef = transplant(y, std::move(ly.right));
      ly.right = std::move(lz.right);
      L(ly.right.ptr()).parentIs(y);
    }
    zRef = transplant(z, std::move(yRef));
    ly.left = std::move(lz.left);
    L(ly.left.ptr()).parentIs(y);
    ly.redIs(lz.red());
  }
  lz.parentIs(nullptr);
  lz.redIs(false);
  if (!removedRed) deleteFixup(x, xParent);
  --count_;
  ++version_;
  // zRef goes here: the tree's reference of the node.
}

// On entry x's side is one black node short, so the sibling w cannot be null. A red w is rotated
// away first. If w has no red child, w turns red and the shortage passes to the parent; otherwise
// rotations make it good, and setting x to the root ends the loop.
void RbTreeMapGeneric::deleteFixup(PtrInterface* x, PtrInterface* xParent) {
  while (x != root_.ptr() && !(x && L(x).red())) {
    if (x == L(xParent).left.ptr()) {
      PtrInterface* w = L(xParent).right.ptr();
      if (L(w).red()) {
        L(w).redIs(false);
        L(xParent).redIs(true);
        rotateLeft(xParent);
        w = L(xParent).right.ptr();
      }
      RbTreeLinks* const wl = L(w).left ? &L(L(w).left.ptr()) : nullptr;
      RbTreeLinks* const wr = L(w).right ? &L(L(w).right.ptr()) : nullptr;
      if (!isRed(wl) && !isRed(wr)) {
        L(w).redIs(true);
        x = xParent;
        xParent = L(x).parent();
      } else {
        // The final rotation needs the outer child red. Here only the inner one is, so wl is not
        // null, and rotating w makes that child the new sibling with the old one as its red right
        // child.
        if (!isRed(wr)) {
          wl->redIs(false);
          L(w).redIs(true);
          rotateRight(w);
          w = L(xParent).right.ptr();
        }
        L(w).redIs(L(xParent).red());
        L(xParent).redIs(false);
        if (L(w).right) L(L(w).right.ptr()).redIs(false);
        rotateLeft(xParent);
        x = root_.ptr();
        xParent = nullptr;
      }
    } else {
      PtrInterface* w = L(xParent).left.ptr();
      if (L(w).red()) {
        L(w).redIs(false);
        L(xParent).redIs(true);
        rotateRight(xParent);
        w = L(xParent).left.ptr();
      }
      RbTreeLinks* const wl = L(w).left ? &L(L(w).left.ptr()) : nullptr;
      RbTreeLinks* const wr = L(w).right ? &L(L(w).right.ptr()) : nullptr;
      if (!isRed(wl) && !isRed(wr)) {
        L(w).redIs(true);
        x = xParent;
        xParent = L(x).parent();
      } else {
        if (!isRed(wl)) {
          wr->redIs(false);
          L(w).redIs(true);
          rotateLeft(w);
          w = L(xParent).left.ptr();
        }
        L(w).redIs(L(xParent).red());
        L(xParent).redIs(false);
        if (L(w).left) L(L(w).left.ptr()).redIs(false);
        rotateRight(xParent);
        x = root_.ptr();
        xParent = nullptr;
      }
    }
  }
  if (x) L(x).redIs(false);
}

void RbTreeMapGeneric::memberDelAllG() {
  // Rebalancing moves nodes but never changes their order, so the successor
  // found before a removal is the smallest node after it.
  PtrInterface* node = leftmost(root());
  while (node) {
    PtrInterface* const next = successor(node);
    _memberDelG(node);
    node = next;
  }
}

void RbTreeMapGeneric::memberDelAllUnbalancedG() {
  PtrInterface* node = leftmost(root());
  while (node) {
    // The smallest node has no left child: its right child, if any, takes
    // its place, and the next node is the smallest of that child's subtree,
    // else the node's parent.
    RbTreeLinks& ln = L(node);
    PtrInterface* const right = ln.right.ptr();
    PtrInterface* const next = right ? leftmost(right) : ln.parent();
    Ptr<PtrInterface> const held = transplant(node, std::move(ln.right));
    ln.parentIs(nullptr);
    ln.redIs(false);
    if (node == last_) last_ = nullptr;  // the last goes last
    --count_;
    ++version_;
    node = next;
    // `held`, the tree's reference of the node, goes here.
  }
}

void RbTreeMapGeneric::clear() {
  if (!root_) return;
  L(root_.ptr()).parentIs(nullptr);
  last_ = nullptr;
  // Moved to a local so that the tree already reads as empty when the nodes are released on
  // return.
  Ptr<PtrInterface> const old = std::move(root_);
  count_ = 0;
  ++version_;
}

PtrInterface* RbTreeMapGeneric::leftmost(PtrInterface* from) const {
  if (!from) return nullptr;
  while (PtrInterface* l = L(from).left.ptr()) from = l;
  return from;
}

PtrInterface* RbTreeMapGeneric::rightmostOf(PtrInterface* from) const {
  while (PtrInterface* r = L(from).right.ptr()) from = r;
  return from;
}

// Without a right subtree, it climbs until it comes up from a left child. In a tree of 2 over 1
// and 3, node 1 gives 2, and node 3 climbs past the root and gives null.
PtrInterface* RbTreeMapGeneric::successor(PtrInterface* node) const {
  RbTreeLinks const& ln = L(node);
  if (ln.right) return leftmost(ln.right.ptr());
  PtrInterface* child = node;
  PtrInterface* parent = ln.parent();
  while (parent && L(parent).right.ptr() == child) {
    child = parent;
    parent = L(parent).parent();
  }
  return parent;
}

// Counts a null child as 1, so a lone black node gives 2. A -1 from either side is passed up.
int RbTreeMapGeneric::checkNode(PtrInterface* node, PtrInterface* parent) const {
  if (!node) return 1;
  RbTreeLinks const& l = L(node);
  if (l.parent() != parent) return -1;
  if (l.red() && ((l.left && L(l.left.ptr()).red()) || (l.right && L(l.right.ptr()).red()))) return -1;
  int const hl = checkNode(l.left.ptr(), node);
  int const hr = checkNode(l.right.ptr(), node);
  if (hl < 0 || hr < 0 || hl != hr) return -1;
  return hl + (l.red() ? 0 : 1);
}

int RbTreeMapGeneric::checkStructure() const {
  if (!root_) return last_ == nullptr ? 0 : -1;
  if (L(root_.ptr()).red() || last_ != rightmostOf(root_.ptr())) return -1;
  return checkNode(root_.ptr(), nullptr);
}

}  // namespace Qel
