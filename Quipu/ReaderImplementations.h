// Quipu::ReaderImplementations: the one place where a table front end
// (Quipu/QuipuMap.h) builds the implementations of its reader modes.
//
// attach() asks its implementations policy, the last template parameter of
// Quipu::QuipuMap, for a new implementation:
//
//   Impls<Map>::newReader(map)         mode reader: a plain reader of the
//                                      table at map.path()
//   Impls<Map>::newShadow(map, flags)  modes shadow and keyshadow: a shadow
//                                      owned by `map`, with the flags word
//                                      (bit 0 keyshadow, bit 1 asynchronous,
//                                      bit 2 notifyFlush)
//
// each returning a new, uninitialised implementation. This default builds
// the real Quipu::QuipuReader(handler, name, ops) and
// Quipu::QuipuShadow<Key, Value, Map, Ops>(handler, name, ops, &map, flags)
// when their headers are part of the build; without them the request
// raises Dovra::UnimplementedException, so a reader-mode table then serves
// its placeholder and reports why it cannot attach. Tests pass a policy of
// their own to drive every reader-mode path with test implementations.
#pragma once

#include <cstdint>
#include <memory>

#include "Dovra/Exception.h"

#if __has_include("Quipu/QuipuReader.h")
#include "Quipu/QuipuReader.h"
#define QUIPU_FRONT_END_HAS_READER 1
#endif
#if __has_include("Quipu/QuipuShadow.h")
#include "Quipu/QuipuShadow.h"
#define QUIPU_FRONT_END_HAS_SHADOW 1
#endif

namespace Quipu {

template <typename Map>
struct ReaderImplementations {
  using Impl = typename Map::Impl;
  using Key = typename Map::KeyType;
  using Value = typename Map::ValueType;
  using Ops = typename Map::OpsType;

  static std::unique_ptr<Impl> newReader(Map& map) {
#ifdef QUIPU_FRONT_END_HAS_READER
    return std::make_unique<QuipuReader<Key, Value, Ops>>(map.debugHandler(), map.path().c_str(), map.ops());
#else
    (void)map;
    throw Dovra::UnimplementedException("QuipuMap::attach() no QuipuReader in this build", true);
#endif
  }

  static std::unique_ptr<Impl> newShadow(Map& map, uint32_t flags) {
#ifdef QUIPU_FRONT_END_HAS_SHADOW
    return std::make_unique<QuipuShadow<Key, Value, Map, Ops>>(map.debugHandler(), map.path(), map.ops(), &map,
                                                               flags);
#else
    (void)map;
    (void)flags;
    throw Dovra::UnimplementedException("QuipuMap::attach() no QuipuShadow in this build", true);
#endif
  }
};

}  // namespace Quipu
