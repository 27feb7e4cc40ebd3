#include "igmp/runtime/Runtime.h"

#include <algorithm>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Qel/Text.h"

namespace Qel {

String valueToStrep(unsigned int value) { return valueToStrep(static_cast<unsigned long long>(value)); }

namespace {
thread_local Expect* newestExpect = nullptr;
}  // namespace

Expect::Expect(uint32_t exceptionId) : previous_(newestExpect) {
  if (previous_) ids_ = previous_->ids_;
  if (!expects(exceptionId)) ids_.push_back(exceptionId);
  newestExpect = this;
}

Expect::~Expect() {
  if (!linked_) return;
  // An entry ending out of order (its unlink refused) is spliced out, so the
  // chain stays sound for the entries that remain.
  for (Expect** link = &newestExpect; *link; link = &(*link)->previous_) {
    if (*link == this) {
      *link = previous_;
      break;
    }
  }
}

void Expect::unlink() {
  Expect** const newestPtr = &newestExpect;
  DOVRA_ASSERT(Dovra::Platform::namedDebugHandler("Qel::Expect"), *newestPtr == this, "*newestPtr == this");
  *newestPtr = previous_;
  linked_ = false;
}

bool Expect::expects(uint32_t exceptionId) const {
  return std::find(ids_.begin(), ids_.end(), exceptionId) != ids_.end();
}

Expect const* Expect::newest() { return newestExpect; }

bool Expect::isExpected(uint32_t exceptionId) { return newestExpect && newestExpect->expects(exceptionId); }

}  // namespace Qel
