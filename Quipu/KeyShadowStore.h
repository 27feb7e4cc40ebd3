// Quipu::KeyShadowStore: the store of a table opened in keyshadow mode.
//
// It is the keys-only shadow store (Quipu/ShadowStore.h over
// Quipu::KeyShadowSlot and Quipu::KeyShadowCache), whose deliveries and
// queries it uses unchanged: the table's keys in private memory, each
// record read from the shared "slots" file when asked for and accepted only
// while the shared key equals the local one. What it adds is a mapping of
// the first page of the table's "fenix" file (the writer's restart
// identifier, beside the table's other files), held from initialize() to
// flush(); nothing reads the mapped page.
//
// API (one thread, the host's event loop), besides the keys-only store's:
//
//   KeyShadowStore<K, V, Ops, Map> store(handler, &reader, &conquer, &map,
//                                        notifyFlush, rootPath);
//   store.initialize()   maps the fenix page (read-only, as readers map
//                        every table file), then initialises the keys-only
//                        store; false, traced at level 0 with the file's
//                        name, when the page cannot be mapped (the store
//                        stays as it was) or when the index cannot get its
//                        bucket array (the page then stays mapped until
//                        flush or destruction)
//   store.flush()        unmaps the page, then empties the store as the
//                        keys-only store does (so the page is gone before
//                        the first key callback of the flush)
//
// A repeated initialize() maps the page again in place of the mapping it
// held (the handle releases the old one first): it never holds two.
// Destruction releases the fenix handle first (with a mapping still held),
// then the keys-only store; it calls no callback and does not throw.
#pragma once

#include "Dovra/Debug.h"
#include "Mem/Page.h"
#include "Mem/RootPath.h"
#include "Quipu/ShadowSlots.h"
#include "Quipu/ShadowStore.h"
#include "Quipu/SharedMemWrapper.h"

namespace Quipu {

template <typename K, typename V, typename Ops, typename Map, typename Reader = QuipuReader<K, V, Ops>,
          typename Conquer = ConquerReader<K, V, Map, Ops>>
class KeyShadowStore
    : public ShadowStore<K, V, KeyShadowSlot<K, V, Ops, Map>, Ops, KeyShadowCache<K, V, Ops>, Map, Reader, Conquer> {
  using Base = ShadowStore<K, V, KeyShadowSlot<K, V, Ops, Map>, Ops, KeyShadowCache<K, V, Ops>, Map, Reader, Conquer>;

 public:
  static constexpr char const* FENIX_FILE = "fenix";

  // `root` is the table's directory; the handle keeps its own copy of the
  // path.
  KeyShadowStore(Dovra::Platform::DebugHandler& handler, Reader* reader, Conquer* conquer, Map* map,
                 bool notifyFlush, Mem::RootPath const& root)
      : Base(handler, reader, conquer, map, notifyFlush), fenix_(handler, root, FENIX_FILE, false) {}
  ~KeyShadowStore() override = default;

  bool initialize() override {
    if (fenix_.attach(Mem::pageSize_, Mem::Mode::readOnly, true) == nullptr) {
      DOVRA_TRACE(this->debugHandler(), 0,
                  "KeyShadowStore::initialize() failed to map fenix: " << fenix_.getFilename());
      return false;
    }
    if (this->initialized_) return true;
    return Base::initialize();
  }

  void flush() override {
    DOVRA_TRACE(this->debugHandler(), 5, "KeyShadowStore::flush()");
    fenix_.detach();
    Base::flush();
  }

  // Whether the fenix page is mapped now.
  bool fenixMapped() const { return fenix_.region().base != nullptr; }
  Mem::SharedMemWrapper const& fenixFile() const { return fenix_; }

 private:
  Mem::SharedMemWrapper fenix_;
};

}  // namespace Quipu
