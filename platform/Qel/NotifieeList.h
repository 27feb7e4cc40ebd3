// Qel::NotifieeList: the notifiees registered with one notifier, in the order
// they registered.
//
// doVisit(fn) calls fn once per registered notifiee, synchronously. A visit
// tolerates any change of the list made by the notifiees it calls: a member
// removed during the visit (itself or another) is not called afterwards; a
// member added during the visit is called from the next visit on. Visits may
// nest. When a handler throws, the visit calls that notifiee's
// onNotificationException() inside the catch block (the default passes the
// exception on, which ends the visit).
//
// The list holds plain pointers: a notifiee leaves the list before it dies
// (its typed registration does so in its destructor).
//
// Thread safety: none; the list belongs to its notifier's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "Qel/Notifiee.h"

namespace Qel {

class NotifieeList {
 public:
  using Member = PtrInterface::NotifieeConst*;

  NotifieeList() = default;
  NotifieeList(NotifieeList const&) = delete;
  NotifieeList& operator=(NotifieeList const&) = delete;
  ~NotifieeList() = default;

  bool empty() const { return live_ == 0; }
  uint32_t members() const { return live_; }
  bool isMember(Member notifiee) const;

  // Adds a notifiee at the end; a member already in the list is not added again.
  void newMember(Member notifiee);
  // Removes a notifiee; nothing when it is not a member.
  void deleteMember(Member notifiee);
  // Empties the list (the notifiees are not told).
  void deleteAll();

  template <typename Fn>
  void doVisit(Fn&& fn);
  // The same with each member as the notifiee interface N of the notifier's
  // type (only such notifiees register with it).
  template <typename N, typename Fn>
  void doVisitAs(Fn&& fn) {
    doVisit([&fn](Member m) { fn(static_cast<N*>(m)); });
  }

 private:
  struct VisitGuard {
    explicit VisitGuard(NotifieeList& list) : list_(list) { ++list_.visiting_; }
    ~VisitGuard();
    NotifieeList& list_;
  };
  void compact();

  std::vector<Member> members_;
  uint32_t live_ = 0;
  uint32_t visiting_ = 0;
  bool holes_ = false;
};

template <typename Fn>
void NotifieeList::doVisit(Fn&& fn) {
  if (live_ == 0) return;
  VisitGuard guard(*this);
  size_t const end = members_.size();  // members added meanwhile wait for the next visit
  for (size_t i = 0; i < end; ++i) {
    Member const notifiee = members_[i];
    if (notifiee == nullptr) continue;
    try {
      fn(notifiee);
    } catch (...) {
      notifiee->onNotificationException();
    }
  }
}

}  // namespace Qel
