// The model's ordered map over the runtime's red-black tree: order, balance,
// replacement, iterators that survive removal, bookmarks and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "Qel/AllocTrack.h"
#include "Qel/String.h"
#include "igmp/IgmpConfigValues.h"
#include "igmp/runtime/Allocate.h"
#include "igmp/runtime/RbTreeMap.h"

namespace {

using Qel::Ptr;
using Qel::String;

struct Node : Qel::RbTreeMapNode<uint32_t, bool> {
  using RbTreeMapNode::RbTreeMapNode;
};
using Tree = Qel::RbTreeMap<Node, uint32_t, bool>;

struct AclNode : Qel::RbTreeMapNode<String, bool> {
  using RbTreeMapNode::RbTreeMapNode;
};
using AclTree = Qel::RbTreeMap<AclNode, String, bool>;

using Routing::Igmp::SourceGroup;
struct SgNode : Qel::RbTreeMapNode<SourceGroup, bool> {
  using RbTreeMapNode::RbTreeMapNode;
};
using SgTree = Qel::RbTreeMap<SgNode, SourceGroup, bool>;

void put(Tree& tree, uint32_t key, bool value = true) { tree.memberIs(Qel::allocate<Node>(key, value).ptr()); }

std::vector<uint32_t> keys(Tree const& tree) {
  std::vector<uint32_t> out;
  for (Tree::IteratorConst it(tree); it; ++it) out.push_back(it->key());
  return out;
}

TEST(RbTreeMapTest, MatchesAnOrderedMapThroughRandomChanges) {
  auto& tracker = Qel::AllocTrackTypeInfo::of<Node>();
  int64_t const live = tracker.live();
  {
    Tree tree;
    EXPECT_EQ(tree.version(), 1u);
    std::map<uint32_t, bool> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
      uint32_t const key = rng() % 500;
      if (rng() % 3 == 0) {
        if (Node* n = tree[key]) tree.memberDel(n);
        model.erase(key);
      } else {
        bool const value = rng() % 2;
        put(tree, key, value);
        model[key] = value;
      }
      if (step % 97 == 0) {
        ASSERT_GT(tree.checkStructure(), 0) << "step " << step;
      }
    }
    ASSERT_GE(tree.checkStructure(), 0);
    EXPECT_EQ(tree.members(), model.size());
    std::vector<uint32_t> expected;
    for (auto const& [k, v] : model) {
      expected.push_back(k);
      ASSERT_NE(tree[k], nullptr);
      EXPECT_EQ(tree[k]->value(), v);
    }
    EXPECT_EQ(keys(tree), expected);
  }
  EXPECT_EQ(tracker.live(), live);  // dropping the tree released every node
}

// Keys in ascending order are appended after the last node without a
// search; the last node stays right through every other change.
TEST(RbTreeMapTest, AscendingFillsAppendAndTheLastNodeFollowsEveryChange) {
  Tree tree;
  for (uint32_t k = 0; k < 1000; ++k) put(tree, 2 * k);
  ASSERT_GT(tree.checkStructure(), 0);
  EXPECT_EQ(tree.lastNode()->key(), 1998u);
  EXPECT_EQ(tree[1998], tree.lastNode());
  EXPECT_EQ(tree[1999], nullptr);  // beyond the last: answered at once
  EXPECT_EQ(tree[1001], nullptr);
  EXPECT_EQ(tree[1000]->key(), 1000u);
  std::mt19937 rng(11);
  std::map<uint32_t, bool> model;
  for (uint32_t k = 0; k < 1000; ++k) model[2 * k] = true;
  for (int step = 0; step < 3000; ++step) {
    uint32_t const op = rng() % 4;
    if (op == 0 && !model.empty()) {
      tree.memberDel(tree.lastNode());  // the last leaves
      model.erase(std::prev(model.end()));
    } else if (op == 1 && !model.empty()) {
      uint32_t const last = std::prev(model.end())->first;
      put(tree, last, false);  // the last is replaced
      model[last] = false;
    } else if (op == 2) {
      uint32_t const key = model.empty() ? 0 : std::prev(model.end())->first + 1 + rng() % 3;
      put(tree, key);  // appended
      model[key] = true;
    } else {
      uint32_t const key = rng() % 2500;
      if (rng() % 2 && tree[key]) {
        tree.memberDel(tree[key]);
        model.erase(key);
      } else {
        put(tree, key);
        model[key] = true;
      }
    }
    ASSERT_GE(tree.checkStructure(), 0) << "step " << step;  // checks the last node too
    ASSERT_EQ(tree.lastNode() ? tree.lastNode()->key() : ~0u, model.empty() ? ~0u : std::prev(model.end())->first);
  }
  std::vector<uint32_t> expected;
  for (auto const& [k, v] : model) expected.push_back(k);
  EXPECT_EQ(keys(tree), expected);
}

// A node that notes its key when it is destroyed.
std::vector<uint32_t> destroyedKeys;
struct NotingNode : Qel::RbTreeMapNode<uint32_t, bool> {
  using RbTreeMapNode::RbTreeMapNode;
  ~NotingNode() override { destroyedKeys.push_back(key()); }
};
using NotingTree = Qel::RbTreeMap<NotingNode, uint32_t, bool>;

// Both ways of emptying a map (the balanced one of xDelAll and the one of
// an owner's destructor) take the nodes out smallest first, each with clean
// links, one change of the version each.
TEST(RbTreeMapTest, DeleteAllTakesEveryNodeOutInAscendingOrder) {
  for (bool const ownerGone : {false, true}) {
    SCOPED_TRACE(ownerGone ? "owner gone" : "balanced");
    destroyedKeys.clear();
    NotingTree tree;
    std::mt19937 rng(3);
    std::vector<uint32_t> expected;
    for (int i = 0; i < 700; ++i) {
      uint32_t const key = rng() % 100000;
      if (tree[key]) continue;
      tree.memberIs(Qel::allocate<NotingNode>(key, true).ptr());
      expected.push_back(key);
    }
    std::sort(expected.begin(), expected.end());
    Ptr<NotingNode> const held(tree[expected[expected.size() / 2]]);
    uint32_t const version = tree.version();
    if (ownerGone) {
      tree.memberDelAllOfOwnerGone();
    } else {
      tree.memberDelAll();
    }
    EXPECT_EQ(tree.members(), 0u);
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.lastNode(), nullptr);
    EXPECT_EQ(tree.version(), version + expected.size());
    EXPECT_EQ(tree.checkStructure(), 0);
    // Every node but the held one went, smallest first; the held one left
    // with clean links.
    std::vector<uint32_t> expectedGone = expected;
    expectedGone.erase(expectedGone.begin() + long(expected.size() / 2));
    EXPECT_EQ(destroyedKeys, expectedGone);
    EXPECT_EQ(held->qelLinks.parent(), nullptr);
    EXPECT_FALSE(held->qelLinks.left || held->qelLinks.right || held->qelLinks.red());
    EXPECT_EQ(held->references(), 1u);
    // The emptied map takes new nodes again.
    tree.memberIs(Qel::allocate<NotingNode>(5u, true).ptr());
    EXPECT_GT(tree.checkStructure(), 0);
  }
}

TEST(RbTreeMapTest, LookupStartAtAndReplace) {
  Tree tree;
  for (uint32_t k : {10u, 20u, 30u}) put(tree, k);
  EXPECT_EQ(tree[25], nullptr);
  EXPECT_EQ(tree.startAt(20)->key(), 20u);
  EXPECT_EQ(tree.startAt(21)->key(), 30u);
  EXPECT_EQ(tree.startAt(31), nullptr);
  Ptr<Node> old(tree[20]);
  uint32_t const version = tree.version();
  put(tree, 20, false);  // replaces the node of the same key
  EXPECT_NE(tree[20], old.ptr());
  EXPECT_FALSE(tree[20]->value());
  EXPECT_EQ(old->references(), 1u);
  EXPECT_EQ(tree.members(), 3u);
  EXPECT_NE(tree.version(), version);
  EXPECT_GT(tree.checkStructure(), 0);
}

TEST(RbTreeMapTest, IteratorsReFindTheirPlace) {
  Tree tree;
  for (uint32_t k = 1; k <= 50; ++k) put(tree, k * 10);
  // Removing the current node, then advancing, gives the next greater key.
  std::vector<uint32_t> seen;
  for (Tree::IteratorConst it(tree); it; ++it) {
    seen.push_back(it->key());
    if (it->key() % 20 == 0) tree.memberDel(it.ptr());
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(tree.members(), 25u);
  // Start at an absent key; keys inserted meanwhile behind the iterator are
  // not visited, those ahead are.
  Tree::IteratorConst it(tree, 205);
  EXPECT_EQ(it->key(), 210u);
  put(tree, 5);
  put(tree, 215);
  ++it;
  EXPECT_EQ(it->key(), 215u);
  // The end stays the end.
  Tree::IteratorConst end(tree, 491);
  EXPECT_FALSE(end);
  ++end;
  EXPECT_FALSE(end);
  Tree::IteratorConst last(tree, 490);
  ++last;
  ++last;
  EXPECT_FALSE(last);
  EXPECT_EQ(Tree::iteratorSpaceCopy(Tree::IteratorConst(tree, 210))->key(), 210u);
}

TEST(RbTreeMapTest, BookmarksNeverStandOnTheDefaultKey) {
  AclTree acls;
  acls.memberIs(Qel::allocate<AclNode>(String(), true).ptr());
  acls.memberIs(Qel::allocate<AclNode>(String("acl1"), true).ptr());
  AclTree::IteratorConst it(acls);
  EXPECT_EQ(it->key(), String());
  EXPECT_FALSE(it.hasBookmark());
  ++it;
  EXPECT_TRUE(it.hasBookmark());
  ++it;
  EXPECT_FALSE(it.hasBookmark());

  SgTree groups;
  auto addr = [](uint32_t a) { return Velto::IpAddr::fromHostOrder(a); };
  groups.memberIs(Qel::allocate<SgNode>(SourceGroup(addr(0x0a000009), addr(0x0a000001)), true).ptr());
  groups.memberIs(Qel::allocate<SgNode>(SourceGroup(addr(0x0a000001), addr(0x0a000002)), true).ptr());
  groups.memberIs(Qel::allocate<SgNode>(SourceGroup(), true).ptr());
  SgTree::IteratorConst g(groups);
  EXPECT_FALSE(g.hasBookmark());  // (0, 0) comes first
  ++g;
  EXPECT_EQ(g->key().groupAddr(), addr(0x0a000001));  // group first, whatever the source
  EXPECT_TRUE(g.hasBookmark());
}

}  // namespace
