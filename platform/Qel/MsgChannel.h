// Qel::MsgChannel: the process's message-channel constrainer, which tells the
// attribute log which entity id (and parent) the entity being built from an
// incoming message must take. A process may have none (the default); the
// model's DeserializingEidAnchor then does nothing.
//
// Thread safety: the constrainer is process-wide and is set up before
// connections run; it is used from the thread that runs the connections.
#pragma once

#include "Qel/EntityId.h"

namespace Qel {

class Entity;

class MsgChannel {
 public:
  class Constrainer {
   public:
    virtual ~Constrainer();
    EntityId deserializingEid() const { return eid_; }
    void deserializingEidIs(EntityId eid) { eid_ = eid; }
    Entity* deserializingInParent() const { return parent_; }
    void deserializingInParentIs(Entity* parent) { parent_ = parent; }

   private:
    EntityId eid_;
    Entity* parent_ = nullptr;
  };

  // The process's constrainer, or null.
  static Constrainer* constrainer();
  static void constrainerIs(Constrainer* constrainer);

  // While it lives, the constrainer (when there is one) names `eid` and
  // `parent` as the entity being built; the previous values come back when
  // it ends. (Compiled into the model.)
  class DeserializingEidAnchor {
   public:
    DeserializingEidAnchor(EntityId eid, Entity* parent);
    DeserializingEidAnchor(DeserializingEidAnchor const&) = delete;
    DeserializingEidAnchor& operator=(DeserializingEidAnchor const&) = delete;
    ~DeserializingEidAnchor();

   private:
    Constrainer* constrainer_;
    EntityId savedEid_;
    Entity* savedParent_ = nullptr;
  };
};

}  // namespace Qel
