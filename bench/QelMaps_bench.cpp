// Lookups, inserts and walks of the model's hash map and ordered map, and
// counted-pointer copies with and without the thread-safe switch; beside
// each, the standard library's counterpart over the same keys (an
// std::unordered_map of counted pointers, an std::map, a std::shared_ptr copy).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Qel/Entity.h"
#include "Velto/IntfId.h"
#include "igmp/runtime/Allocate.h"
#include "igmp/runtime/HashMap.h"
#include "igmp/runtime/RbTreeMap.h"

namespace {

// An intrusive entry: the key and the chain link live in the entity itself. qelMapLink() returns a
// reference so the map can rewrite the link in place, and with a single link a member can sit in
// only one such map at a time.
struct Member : Qel::Entity {
  explicit Member(Velto::IntfId id) : id(id) {}
  Velto::IntfId qelMapKey() const { return id; }
  Qel::Ptr<Member>& qelMapLink() { return link; }
  Velto::IntfId id;
  Qel::Ptr<Member> link;
};
using Map = Qel::HashMap<Member, Velto::IntfId>;

// Packs n into two words, 64 ids to each value of the first. For n = 130 the first word is 1<<24 |
// 3 and the second 3<<22; the +1 keeps both fields nonzero.
Velto::IntfId ethernet(uint32_t n) { return Velto::IntfId::fromWords(1u << 24 | (n / 64 + 1), ((n % 64) + 1) << 22); }

void BM_HashMapLookup(benchmark::State& state) {
  Map map;
  uint32_t const n = uint32_t(state.range(0));
  // The pointer allocate() returns is a temporary, so the loop relies on the map's own reference
  // to keep the member alive.
  for (uint32_t i = 0; i < n; ++i) map.newMember(Qel::allocate<Member>(ethernet(i)).ptr());
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map[ethernet(i)]);
    // Wraps to 0 after n - 1, so each lookup is for a key that was inserted.
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_HashMapLookup)->Arg(16)->Arg(10000);

void BM_HashMapInsertRemove(benchmark::State& state) {
  uint32_t const n = uint32_t(state.range(0));
  std::vector<Qel::Ptr<Member>> members;
  for (uint32_t i = 0; i < n; ++i) members.push_back(Qel::allocate<Member>(ethernet(i)));
  for (auto _ : state) {
    // The map is built inside the timed loop, so growth from empty and destruction are measured;
    // the members are allocated beforehand and are not.
    Map map;
    for (auto& m : members) map.newMember(m.ptr());
    // Empties the map so that the members' links are free for the next iteration's map.
    for (auto& m : members) map.deleteMember(m.ptr());
  }
  // One item is an insert and a remove together.
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_HashMapInsertRemove)->Arg(10000);

void BM_HashMapWalk(benchmark::State& state) {
  Map map;
  for (uint32_t i = 0; i < 10000; ++i) map.newMember(Qel::allocate<Member>(ethernet(i)).ptr());
  for (auto _ : state) {
    uint32_t count = 0;
    for (Map::IteratorConst it(map); it; ++it) ++count;
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_HashMapWalk);

struct IntfHash {
  size_t operator()(Velto::IntfId const& id) const { return id.hash(); }
};
using Peer = std::unordered_map<Velto::IntfId, Qel::Ptr<Member>, IntfHash>;

void BM_UnorderedLookup(benchmark::State& state) {
  Peer map;
  uint32_t const n = uint32_t(state.range(0));
  for (uint32_t i = 0; i < n; ++i) map.emplace(ethernet(i), Qel::allocate<Member>(ethernet(i)));
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = map.find(ethernet(i));
    benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second.ptr());
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_UnorderedLookup)->Arg(16)->Arg(10000);

void BM_UnorderedInsertRemove(benchmark::State& state) {
  uint32_t const n = uint32_t(state.range(0));
  std::vector<Qel::Ptr<Member>> members;
  for (uint32_t i = 0; i < n; ++i) members.push_back(Qel::allocate<Member>(ethernet(i)));
  for (auto _ : state) {
    Peer map;
    // Copies the counted pointer, so a reference count update is part of the insert; the vector
    // keeps the members alive through the erase.
    for (auto& m : members) map.emplace(m->id, m);
    for (auto& m : members) map.erase(m->id);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_UnorderedInsertRemove)->Arg(10000);

void BM_UnorderedWalk(benchmark::State& state) {
  Peer map;
  for (uint32_t i = 0; i < 10000; ++i) map.emplace(ethernet(i), Qel::allocate<Member>(ethernet(i)));
  for (auto _ : state) {
    uint32_t count = 0;
    for (auto const& entry : map) count += entry.second.ptr() != nullptr;
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_UnorderedWalk);

struct Node : Qel::RbTreeMapNode<uint32_t, bool> {
  using RbTreeMapNode::RbTreeMapNode;
};
using Tree = Qel::RbTreeMap<Node, uint32_t, bool>;

void BM_RbTreeLookup(benchmark::State& state) {
  Tree tree;
  // The odd multiplier, modulo 2^32, gives distinct keys out of order: i = 1 gives 2654435761, i =
  // 2 gives 1013904226.
  for (uint32_t i = 0; i < 10000; ++i) tree.memberIs(Qel::allocate<Node>(i * 2654435761u, true).ptr());
  uint32_t i = 0;
  // Recomputes the keys inserted above, so the lookups hit; BM_StdMapLookup does the same
  // arithmetic in its timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(tree[(i++ % 10000) * 2654435761u]);
}
BENCHMARK(BM_RbTreeLookup);

void BM_StdMapLookup(benchmark::State& state) {
  std::map<uint32_t, bool> tree;
  for (uint32_t i = 0; i < 10000; ++i) tree.emplace(i * 2654435761u, true);
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = tree.find((i++ % 10000) * 2654435761u);
    benchmark::DoNotOptimize(it == tree.end() ? nullptr : &it->second);
  }
}
BENCHMARK(BM_StdMapLookup);

void BM_PtrCopy(benchmark::State& state) {
  // The switch is static, shared by all pointers, so it is set before the first one here is made
  // and cleared after the loop for later benchmarks.
  Qel::VFPtrInterface::enableThreadSafePointers = state.range(0) != 0;
  Qel::Ptr<Member> p = Qel::allocate<Member>(ethernet(1));
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so a pass costs one increment and one decrement;
    // p keeps the count above zero.
    Qel::Ptr<Member> copy = p;
    benchmark::DoNotOptimize(copy.ptr());
  }
  Qel::VFPtrInterface::enableThreadSafePointers = false;
}
BENCHMARK(BM_PtrCopy)->Arg(0)->Arg(1);

void BM_SharedPtrCopy(benchmark::State& state) {
  std::shared_ptr<Member> p = std::make_shared<Member>(ethernet(1));
  for (auto _ : state) {
    std::shared_ptr<Member> copy = p;
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_SharedPtrCopy);

}  // namespace
BENCHMARK_MAIN();
