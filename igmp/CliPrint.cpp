/*
 * Turns typed values into the form the printer's formatters hold. The copying text setters share
 * one path that picks the inline buffer or the heap. The heapCopy flag marks when value owns
 * memory, so old text is released before new text is stored.
 */
#include "igmp/CliPrint.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace cliprint {

namespace {
constexpr AssertRecord kBoolFormat{"0", "/usr/include/Cli/CliPrint", 654,
                                   "virtual void cliprint::BoolAttrInfo::setValue(bool)"};
}  // namespace

void IntAttrInfo::setValue(int v) { integerIs(v); }

void IntAttrInfo::setValue(unsigned int v) { unsignedIs(v); }

StringAttrInfo::~StringAttrInfo() { releaseHeapCopy(); }

void StringAttrInfo::releaseHeapCopy() {
  if (!heapCopy) return;
  std::free(reinterpret_cast<char*>(value));
  heapCopy = false;
  value = 0;
}

// The old heap copy is freed before s is read, so s must not point into it.
void StringAttrInfo::copy(char const* s, size_t n) {
  releaseHeapCopy();
  // Strictly less leaves room for the terminator: 99 characters fit the buffer, 100 go to the
  // heap.
  if (n < bufferSize) {
    std::memcpy(buffer, s, n);
    buffer[n] = '\0';
    textIs(buffer);
    return;
  }
  char* const heap = static_cast<char*>(std::malloc(n + 1));
  if (!heap) {
    // The old value is gone and there is no new one.
    hasValue = false;
    valueForm = ValueForm::none;
    value = 0;
    throw std::bad_alloc();
  }
  std::memcpy(heap, s, n);
  heap[n] = '\0';
  textIs(heap);
  // Set only once value holds the heap pointer, because releaseHeapCopy() frees whatever value
  // holds.
  heapCopy = true;
}

void StringAttrInfo::setValue(char const* s) {
  releaseHeapCopy();
  textIs(s);
}

void StringAttrInfo::setValue(char* s) {
  // Null has no length to measure, so it takes the pointer-keeping setter.
  if (!s) {
    setValue(static_cast<char const*>(nullptr));
    return;
  }
  setValue(s, static_cast<unsigned int>(std::strlen(s)));
}

void StringAttrInfo::setValue(char* s, unsigned int n) { copy(s, n); }

void StringAttrInfo::setValue(Qel::String s) { copy(s.charPtr(), s.size()); }

void BoolAttrInfo::store(bool b, char const* yes, char const* no, AssertRecord const& refusal) {
  switch (format()) {
    case formatText:
      textIs(b ? yes : no);
      break;
    case formatJson:
      integerIs(b ? 1 : 0);
      break;
    default:
      assertFailed(refusal);
  }
}

void BoolAttrInfo::setValue(bool b) { store(b, "True", "False", kBoolFormat); }

void DoubleAttrInfo::setValue(double v) { numberIs(v); }

void DoubleAttrInfo::setValue(float v) { numberIs(static_cast<double>(v)); }

}  // namespace cliprint
