/*
 * Builds and combines immutable counted text. Construction picks a shared static entry for texts
 * of zero or one byte and a fresh allocation for longer ones, and concatenation allocates once and
 * fills the block before a String holds it. Comparison, hashing and output work from the stored
 * length, so embedded zeros count as ordinary bytes.
 */
#include "Qel/String.h"

#include <array>
#include <cstring>
#include <new>
#include <ostream>
#include <typeinfo>

#include "Qel/AllocTrack.h"
#include "Qel/Hash.h"

namespace Qel {

namespace {

AllocTrackTypeInfo& dataTracker() { return AllocTrackTypeInfo::of<String::Data>(); }

size_t dataBytes(size_t length) {
  // The count and length words take 8 bytes and the terminator one more. With a 12-byte Data,
  // length 2 needs 11 and is raised to 12, while length 4 needs 13 and gets exactly that.
  size_t const header = sizeof(uint32_t) * 2;
  size_t const need = header + length + 1;
  return need < sizeof(String::Data) ? sizeof(String::Data) : need;
}

}  // namespace

String::Data* String::Data::make(char const* bytes, size_t length) {
  // Keeps the length within its 32-bit field, with room for the header and terminator in the size
  // sum.
  if (length > UINT32_MAX - 16) throw std::bad_alloc();
  size_t const size = dataBytes(length);
  // The tracker (made on first use), then the memory, then the record: a
  // failure of either leaves neither a record nor memory behind.
  AllocTrackTypeInfo& tracker = dataTracker();
  void* const memory = ::operator new(size);
  AllocTrackTypeInfo::trackAllocation(tracker, typeid(Data), size);
  auto* const data = new (memory) Data(0, uint32_t(length));
  if (length && bytes) std::memcpy(data->text(), bytes, length);
  data->text()[length] = '\0';
  return data;
}

void String::Data::release() const noexcept {
  AllocTrackTypeInfo::trackDeallocation(dataTracker(), typeid(Data));
  this->~Data();
  ::operator delete(const_cast<Data*>(this));
}

String::Data* String::singleCharData(unsigned char c) {
  // Shared for the life of the process: the count starts at the dying bias,
  // so it can never drop to zero.
  struct Table {
    // Entry 0 has length 0, which makes it the empty text; the other entries have length 1.
    Table() {
      for (unsigned i = 0; i < 256; ++i) {
        auto* d = new (&storage[i]) Data(CountWord::dyingBias, i == 0 ? 0 : 1);
        d->bytes_[0] = char(i);
        d->bytes_[1] = '\0';
      }
    }
    alignas(Data) std::array<unsigned char[sizeof(Data)], 256> storage;
  };
  // Allocated once and never deleted, so Strings destroyed during static destruction still find
  // their text.
  static Table* const table = new Table;
  return std::launder(reinterpret_cast<Data*>(&table->storage[c]));
}

String::String(char const* text) : String(text, text ? std::strlen(text) : 0) {}

String::String(char const* bytes, size_t length) {
  if (length == 0) {
    data_ = singleCharData(0);
  } else if (length == 1) {
    data_ = singleCharData(static_cast<unsigned char>(bytes[0]));
  } else {
    data_ = Data::make(bytes, length);
  }
}

String String::operator+(String const& other) const {
  if (other.empty()) return *this;
  if (empty()) return other;
  // Widened before adding, so that two large sizes reach the limit check in make instead of
  // wrapping at 32 bits where size_t is wider. Both sides are non-empty here, so the result has at
  // least two bytes and never belongs in the shared table.
  size_t const length = size_t(size()) + other.size();
  Data* const data = Data::make(nullptr, length);
  std::memcpy(data->text(), charPtr(), size());
  std::memcpy(data->text() + size(), other.charPtr(), other.size());
  data->text()[length] = '\0';
  String result;
  result.data_ = data;
  return result;
}

String operator+(char const* text, String const& string) { return String(text) + string; }

bool String::operator==(String const& other) const {
  return data_ == other.data_ || view() == other.view();
}

std::strong_ordering String::operator<=>(String const& other) const {
  std::string_view const a = view(), b = other.view();
  // Comparing "ab" with "abc" checks two bytes, finds them equal, and lets the sizes 2 and 3
  // decide: less.
  size_t const n = a.size() < b.size() ? a.size() : b.size();
  int const c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

uint32_t String::hash() const { return paulHsiehHash(charPtr(), size()); }

// Unformatted output: the stream's field width and fill do not apply.
std::ostream& operator<<(std::ostream& os, String const& string) { return os.write(string.charPtr(), string.size()); }

std::ostream& operator<<(std::ostream& os, Name const& name) { return os << name.string(); }

}  // namespace Qel
