// Reflective calls in the status tests: argument lists from values, and the
// outcome of an operation as one text.
#pragma once

#include <functional>
#include <string>

#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"

namespace StatusValues {

using ReflectResult = Qel::Ptr<Qel::GenericIf const>;

template <typename... Ts>
Qel::GenericIf::Args args(Ts const&... values) {
  return Qel::GenericIf::Args{Qel::genericIfOf(values)...};
}

// What an operation gave: the result's text form, "null" for none, or the
// kind of the error it raised.
inline std::string outcome(std::function<ReflectResult()> const& f) {
  try {
    ReflectResult const r = f();
    return r ? r->strRep().stringValue() : "null";
  } catch (Qel::OpNotSupportedException const&) {
    return "unsupported";
  } catch (Qel::TypeException const&) {
    return "type error";
  } catch (Qel::UnhashableException const&) {
    return "unhashable";
  } catch (Qel::RangeException const& e) {
    return std::string("range error: ") + e.what();
  }
}

}  // namespace StatusValues
