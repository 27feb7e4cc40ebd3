// QelQuipu::CollectionControl: the reflective handle on an entity-bound
// table's controls (Quipu::ControlBase, Quipu/ControlBase.h). An entity that
// owns shared tables offers one control attribute per table (the IGMP status
// entity's groupRecordControl and its siblings); calling it yields this
// value, through which a client that knows the entity only by its type
// descriptor opens the table and follows its state.
//
// The value holds the table's control interface, not owned, and a counted
// reference to the entity that owns the table, so the table lives at least
// as long as any copy of the handle. A default handle controls nothing.
//
// Reflective attributes (ids from 2):
//   2 init         function (code 8), arguments mode (U32, a
//                  Quipu::QuipuType), localMem (bool), size (U32): opens
//                  the table, as ControlBase::init(mode, localMem, size)
//   3 initialized  bool, read (code 0)
//   4 mode         U32, read: the mode the table was opened in
//   5 mountStatus  U32, read: 0 unattached, 1 attached, 2 a connected shadow
// Any other code on these raises the runtime's unsupported-operation error;
// on a default handle every attribute does. Handles compare equal when they
// control the same table; they hash by the table's address and cannot be
// made from text. C++ clients use control().
//
// Thread safety: the table's (its owner's event-loop thread).
#pragma once

#include <cstdint>

#include "Qel/PtrInterface.h"
#include "Qel/String.h"
#include "Qel/Type.h"
#include "Quipu/ControlBase.h"

namespace QelQuipu {

class CollectionControl {
 public:
  enum AttrId : uint32_t {
    initAttrId = 2,
    initializedAttrId = 3,
    modeAttrId = 4,
    mountStatusAttrId = 5,
  };

  CollectionControl() = default;
  CollectionControl(Quipu::ControlBase* control, Qel::Ptr<Qel::PtrInterface> owner)
      : control_(control), owner_(std::move(owner)) {}

  // The table's controls; null for a default handle.
  Quipu::ControlBase* control() const { return control_; }
  Qel::PtrInterface* owner() const { return owner_.ptr(); }

  bool operator==(CollectionControl const& other) const { return control_ == other.control_; }
  bool operator!=(CollectionControl const& other) const { return !(*this == other); }

  static Qel::QelType const _qelType;

 private:
  Quipu::ControlBase* control_ = nullptr;
  Qel::Ptr<Qel::PtrInterface> owner_;
};

// "QelQuipu::CollectionControl(<root path of the table>)", or
// "QelQuipu::CollectionControl()" for a default handle.
Qel::String valueToStrep(CollectionControl const& control);

}  // namespace QelQuipu
