// Quipu::Notify: the four change callbacks of one shared table.
//
// The table front end holds the sets (an active set that the readers and
// shadows call while they apply the writer's changes, and the set bound to
// the owning entity) and decides what each callback does; whoever delivers
// changes only calls them. The members, in this order:
//
//   collection    void()           a notice about the table as a whole; only
//                                  the front end calls it
//   valueChanged  void(V const&)   a value was added or changed (the value
//                                  store reports its copy of the value)
//   keyChanged    void(K const&)   the entry with this key was added or
//                                  changed, reported without its value (the
//                                  keys-only store)
//   keyRemoved    void(K const&)   the entry with this key was removed
//                                  (both stores; also every key a flush
//                                  removes when the table asks for that)
//
// No member is ever empty: every constructor parameter defaults to a
// callback that does nothing, and an empty function passed in becomes that
// callback too, so Notify() holds four no-ops and a caller never tests
// before calling.
//
// The constructor copies each argument into its member, in member order;
// when a copy raises, the members already built are destroyed in reverse
// order and the exception passes on. The destructor destroys the members in
// reverse order (keyRemoved first, collection last) and does not throw.
//
// Callbacks run synchronously on the thread that delivers the change (the
// host's event loop); an exception a callback raises passes out of the
// delivery that called it.
#pragma once

#include <functional>

namespace Quipu {

template <typename K, typename V>
struct Notify {
  using CollectionFn = std::function<void()>;
  using ValueFn = std::function<void(V const&)>;
  using KeyFn = std::function<void(K const&)>;

  static void noCollection() {}
  static void noValue(V const&) {}
  static void noKey(K const&) {}

  // Parameters by value, members copy-constructed from them: a callable
  // whose copy raises leaves no half-built set behind.
  Notify(CollectionFn collectionFn = noCollection, ValueFn valueFn = noValue, KeyFn keyChangedFn = noKey,
         KeyFn keyRemovedFn = noKey)
      : collection(collectionFn ? collectionFn : CollectionFn(noCollection)),
        valueChanged(valueFn ? valueFn : ValueFn(noValue)),
        keyChanged(keyChangedFn ? keyChangedFn : KeyFn(noKey)),
        keyRemoved(keyRemovedFn ? keyRemovedFn : KeyFn(noKey)) {}

  CollectionFn collection;
  ValueFn valueChanged;
  KeyFn keyChanged;
  KeyFn keyRemoved;
};

}  // namespace Quipu
