// Qel::String: the runtime's shared, counted, immutable text; Qel::Name: the
// name of an entity, held as such text.
//
// A String is one counted pointer to shared text data (String::Data): a count
// word of the same kind as a counted object's (first word), the byte length
// (second word), then the bytes and a terminating zero. Text may hold any
// bytes, zeros included; charPtr() is always zero-terminated.
//
// The empty string shares the runtime's one-character text of the
// terminating zero, singleCharData(0); the 255 other one-byte texts are
// shared the same way. Those shared texts are never freed.
//
// Order: byte-wise (unsigned bytes, as memcmp), a proper prefix first.
// Equality: same length and bytes. hash(): Qel::paulHsiehHash of the bytes.
//
// Thread safety: the text never changes; counts are atomic exactly when the
// runtime's thread-safe pointers are switched on (see PtrInterface.h).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "Qel/PtrInterface.h"

namespace Qel {

struct QelType;

class String {
 public:
  class Data {
   public:
    // New text of `length` bytes copied from `bytes` (left to the caller to
    // fill when null), unreferenced; the allocation is recorded with the
    // tracker of String::Data.
    static Data* make(char const* bytes, size_t length);

    void referencesInc() const { CountWord::increment(count_); }
    // At zero, records the deallocation and frees the text. Never throws.
    uint32_t referencesDec() const noexcept {
      uint32_t const left = CountWord::decrement(count_);
      if (left == 0) release();
      return left;
    }
    uint32_t references() const { return CountWord::load(count_) & CountWord::countMask; }

    uint32_t length() const { return length_; }
    char const* bytes() const { return bytes_; }
    std::string_view view() const { return {bytes_, length_}; }

   private:
    friend class String;
    Data(uint32_t count, uint32_t length) : count_(count), length_(length) {}
    void release() const noexcept;
    // The text, which extends past the declared array in longer allocations.
    char* text() { return reinterpret_cast<char*>(this) + offsetof(Data, bytes_); }

    mutable uint32_t count_;
    uint32_t length_;
    char bytes_[2];  // at least the terminating zero; longer texts extend the allocation
  };

  class IteratorConst {
   public:
    constexpr IteratorConst() = default;
    constexpr explicit IteratorConst(char const* p) : p_(p) {}
    constexpr char operator*() const { return *p_; }
    constexpr char operator[](ptrdiff_t i) const { return p_[i]; }
    constexpr IteratorConst& operator++() {
      ++p_;
      return *this;
    }
    constexpr IteratorConst operator++(int) { return IteratorConst(p_++); }
    constexpr IteratorConst& operator+=(ptrdiff_t n) {
      p_ += n;
      return *this;
    }
    constexpr IteratorConst operator+(ptrdiff_t n) const { return IteratorConst(p_ + n); }
    constexpr ptrdiff_t operator-(IteratorConst const& other) const { return p_ - other.p_; }
    constexpr auto operator<=>(IteratorConst const&) const = default;
    constexpr char const* ptr() const { return p_; }

   private:
    char const* p_ = nullptr;
  };

  // The empty string.
  String() : data_(singleCharData(0)) {}
  // The text of the C string (length by strlen); null gives the empty string.
  String(char const* text);  // NOLINT: implicit from text
  String(char const* bytes, size_t length);
  String(std::string_view text) : String(text.data(), text.size()) {}  // NOLINT
  String(std::string const& text) : String(text.data(), text.size()) {}  // NOLINT

  // The shared text of one byte; byte 0 gives the empty text.
  static Data* singleCharData(unsigned char c);

  uint32_t size() const { return data_->length(); }
  bool empty() const { return data_->length() == 0; }
  char const* charPtr() const { return data_->bytes(); }
  std::string_view view() const { return data_->view(); }
  std::string stringValue() const { return std::string(view()); }
  Data* data() const { return data_.ptr(); }

  IteratorConst begin() const { return IteratorConst(data_->bytes()); }
  IteratorConst end() const { return IteratorConst(data_->bytes() + data_->length()); }

  // Concatenation.
  String operator+(String const& other) const;
  String operator+(char const* text) const { return *this + String(text); }

  bool operator==(String const& other) const;
  bool operator==(char const* text) const { return view() == std::string_view(text ? text : ""); }
  std::strong_ordering operator<=>(String const& other) const;

  uint32_t hash() const;

 private:
  Ptr<Data> data_;
};

String operator+(char const* text, String const& string);
std::ostream& operator<<(std::ostream& os, String const& string);

// The name of an entity.
class Name {
 public:
  Name() = default;
  Name(String text) : text_(std::move(text)) {}  // NOLINT: a name is made from text
  Name(char const* text) : text_(text) {}        // NOLINT

  String const& string() const { return text_; }
  char const* charPtr() const { return text_.charPtr(); }
  std::string stringValue() const { return text_.stringValue(); }
  bool empty() const { return text_.empty(); }
  // Whether both hold the very same text object (not just equal text).
  bool sameText(Name const& other) const { return text_.data() == other.text_.data(); }

  bool operator==(Name const& other) const { return text_ == other.text_; }
  std::strong_ordering operator<=>(Name const& other) const { return text_ <=> other.text_; }

  static QelType const _qelType;

 private:
  String text_;
};

std::ostream& operator<<(std::ostream& os, Name const& name);

}  // namespace Qel
