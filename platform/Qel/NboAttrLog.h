// Qel::NboAttrLog: the object runtime's attribute log, the stream on which
// entity attributes travel between processes. This file holds its input and
// output sides and the typed value writers; the encodings are those of
// Qel/ByteConnection.h.
//
//     Ptr<NboAttrLog::Out> out = ...;
//     out << Connection::Out::transactOpen << uint32_t(7) << String("x")
//         << Connection::Out::transactClose;
//
// Every writer returns the log it was given, so writes chain.
#pragma once

#include <cstdint>

#include "Qel/ByteConnection.h"
#include "Qel/EntityId.h"
#include "Qel/PtrInterface.h"
#include "Qel/String.h"

namespace Qel::NboAttrLog {

class In : public ByteConnection::In {
 public:
  using ByteConnection::In::In;
  ~In() override;

  EntityId nextEntityId() { return EntityId::fromU64(nextU64()); }
};

class Out : public ByteConnection::Out {
 public:
  ~Out() override;
};

Ptr<Out> const& operator<<(Ptr<Out> const& out, Connection::Out::TransactToken token);
Ptr<Out> const& operator<<(Ptr<Out> const& out, bool value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, unsigned short value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, unsigned int value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, int value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, uint64_t value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, double const& value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, String const& value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, EntityId const& value);

}  // namespace Qel::NboAttrLog
