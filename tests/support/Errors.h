// The text of the exception of kind E that `f` raises, or "(no error)" when
// it raises none (other kinds pass through to the test).
#pragma once

#include <string>

template <typename E, typename F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return e.what();
  }
  return "(no error)";
}
