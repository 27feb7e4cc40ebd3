// Lookups, inserts and walks of the model's hash map and ordered map, and
// counted-pointer copies with and without the thread-safe switch.
#include <benchmark/benchmark.h>

#include <vector>

#include "Qel/Entity.h"
#include "Velto/IntfId.h"
#include "igmp/runtime/Allocate.h"
#include "igmp/runtime/HashMap.h"
#include "igmp/runtime/RbTreeMap.h"

namespace {

struct Member : Qel::Entity {
  explicit Member(Velto::IntfId id) : id(id) {}
  Velto::IntfId qelMapKey() const { return id; }
  Qel::Ptr<Member>& qelMapLink() { return link; }
  Velto::IntfId id;
  Qel::Ptr<Member> link;
};
using Map = Qel::HashMap<Member, Velto::IntfId>;

Velto::IntfId ethernet(uint32_t n) { return Velto::IntfId::fromWords(1u << 24 | (n / 64 + 1), ((n % 64) + 1) << 22); }

void BM_HashMapLookup(benchmark::State& state) {
  Map map;
  uint32_t const n = uint32_t(state.range(0));
  for (uint32_t i = 0; i < n; ++i) map.newMember(Qel::allocate<Member>(ethernet(i)).ptr());
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map[ethernet(i)]);
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_HashMapLookup)->Arg(16)->Arg(10000);

void BM_HashMapInsertRemove(benchmark::State& state) {
  uint32_t const n = uint32_t(state.range(0));
  std::vector<Qel::Ptr<Member>> members;
  for (uint32_t i = 0; i < n; ++i) members.push_back(Qel::allocate<Member>(ethernet(i)));
  for (auto _ : state) {
    Map map;
    for (auto& m : members) map.newMember(m.ptr());
    for (auto& m : members) map.deleteMember(m.ptr());
  }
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

struct Node : Qel::RbTreeMapNode<uint32_t, bool> {
  using RbTreeMapNode::RbTreeMapNode;
};
using Tree = Qel::RbTreeMap<Node, uint32_t, bool>;

void BM_RbTreeLookup(benchmark::State& state) {
  Tree tree;
  for (uint32_t i = 0; i < 10000; ++i) tree.memberIs(Qel::allocate<Node>(i * 2654435761u, true).ptr());
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tree[(i++ % 10000) * 2654435761u]);
}
BENCHMARK(BM_RbTreeLookup);

void BM_PtrCopy(benchmark::State& state) {
  Qel::VFPtrInterface::enableThreadSafePointers = state.range(0) != 0;
  Qel::Ptr<Member> p = Qel::allocate<Member>(ethernet(1));
  for (auto _ : state) {
    Qel::Ptr<Member> copy = p;
    benchmark::DoNotOptimize(copy.ptr());
  }
  Qel::VFPtrInterface::enableThreadSafePointers = false;
}
BENCHMARK(BM_PtrCopy)->Arg(0)->Arg(1);

}  // namespace
BENCHMARK_MAIN();
