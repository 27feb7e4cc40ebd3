// Quipu::Notify: each member calls what it was given, missing or empty
// arguments are no-ops, members die in reverse order, and a copy that
// raises half-way destroys what was built and passes the exception on.
#include "Quipu/Notify.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Key {
  int id = 0;
};
struct Value {
  Key k;
  Key const& key() const { return k; }
};
using N = Quipu::Notify<Key, Value>;

TEST(Notify, EachMemberCallsTheFunctionGivenForIt) {
  std::vector<std::string> calls;
  N n([&] { calls.push_back("collection"); },
      [&](Value const& v) { calls.push_back("value " + std::to_string(v.k.id)); },
      [&](Key const& k) { calls.push_back("changed " + std::to_string(k.id)); },
      [&](Key const& k) { calls.push_back("removed " + std::to_string(k.id)); });
  n.collection();
  n.valueChanged(Value{{7}});
  n.keyChanged(Key{8});
  n.keyRemoved(Key{9});
  EXPECT_EQ(calls, (std::vector<std::string>{"collection", "value 7", "changed 8", "removed 9"}));
}

TEST(Notify, MissingAndEmptyArgumentsAreNoOps) {
  int collections = 0;
  std::vector<N> sets;
  sets.emplace_back();
  sets.emplace_back([&] { ++collections; });
  sets.emplace_back([&] { ++collections; }, N::ValueFn());
  sets.emplace_back(nullptr, nullptr, nullptr, nullptr);
  for (N& n : sets) {
    ASSERT_TRUE(n.collection && n.valueChanged && n.keyChanged && n.keyRemoved);
    EXPECT_NO_THROW(n.collection());
    EXPECT_NO_THROW(n.valueChanged(Value{}));
    EXPECT_NO_THROW(n.keyChanged(Key{}));
    EXPECT_NO_THROW(n.keyRemoved(Key{}));
  }
  EXPECT_EQ(collections, 2);
}

// A callable that logs its destruction as "<name>/<generation>" (the
// generation counts copies from the original, 0) and can be armed to raise
// on its next copy.
struct Tracked {
  std::string name;
  std::shared_ptr<std::vector<std::string>> log;
  std::shared_ptr<bool> throwOnCopy = std::make_shared<bool>(false);
  int generation = 0;

  Tracked(std::string n, std::shared_ptr<std::vector<std::string>> l) : name(std::move(n)), log(std::move(l)) {}
  Tracked(Tracked const& o) : name(o.name), log(o.log), throwOnCopy(o.throwOnCopy), generation(o.generation + 1) {
    if (*throwOnCopy) throw std::runtime_error("copy of " + name);
  }
  Tracked(Tracked&&) = default;
  ~Tracked() {
    if (log && !name.empty()) log->push_back(name + "/" + std::to_string(generation));
  }
  template <typename... A>
  void operator()(A const&...) const {}
};

TEST(Notify, MembersAreDestroyedInReverseOrder) {
  auto log = std::make_shared<std::vector<std::string>>();
  {
    N n(N::CollectionFn(Tracked("collection", log)), N::ValueFn(Tracked("value", log)),
        N::KeyFn(Tracked("changed", log)), N::KeyFn(Tracked("removed", log)));
    log->clear();  // the arguments' own copies are gone by now
  }
  EXPECT_EQ(*log, (std::vector<std::string>{"removed/1", "changed/1", "value/1", "collection/1"}));
}

TEST(Notify, ACopyThatRaisesDestroysTheMembersBuiltAndPassesOn) {
  auto log = std::make_shared<std::vector<std::string>>();
  Tracked third("changed", log);
  N::CollectionFn a(Tracked("collection", log));
  N::ValueFn b(Tracked("value", log));
  N::KeyFn c(third);
  N::KeyFn d(Tracked("removed", log));
  log->clear();
  *third.throwOnCopy = true;
  // Moving a std::function hands its callable over without copying it, so
  // the first copy of "changed" is the member's.
  EXPECT_THROW(N(std::move(a), std::move(b), std::move(c), std::move(d)), std::runtime_error);
  ASSERT_GE(log->size(), 2u);
  EXPECT_EQ((*log)[0], "value/1");
  EXPECT_EQ((*log)[1], "collection/1");
  for (std::string const& entry : *log) EXPECT_NE(entry, "removed/1") << "the fourth member was never built";
}

}  // namespace
