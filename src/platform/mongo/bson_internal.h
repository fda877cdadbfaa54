#pragma once
// Conversions between our document values and libbson, for the platform's own driver code only.
#include <bson/bson.h>

#include "platform/mongo/value.h"

namespace bp::mongo {

// The bytes values share: a string of our own, or a block the driver allocated and handed over,
// which goes back to the driver's allocator with the last value that reads it.
class SharedBytes {
 public:
  explicit SharedBytes(std::string text) : text_(std::move(text)) {}
  // Takes `block` (from bson_malloc), which starts with a document of `size` bytes.
  SharedBytes(uint8_t* block, size_t size) : block_(block), size_(size) {}
  ~SharedBytes();
  SharedBytes(const SharedBytes&) = delete;
  SharedBytes& operator=(const SharedBytes&) = delete;

  const char* data() const { return block_ ? reinterpret_cast<const char*>(block_) : text_.data(); }
  size_t size() const { return block_ ? size_ : text_.size(); }
  bool holds_text() const { return !block_; }
  // Our own string, which a value that alone holds it may grow; null for a driver's block.
  std::string* text() { return block_ ? nullptr : &text_; }

 private:
  std::string text_;
  uint8_t* block_ = nullptr;
  size_t size_ = 0;
};

}  // namespace bp::mongo

namespace bp::mongo::internal {

// Whether bytes from outside hold one well-formed document, as DecodeBson checks them.
Error CheckDocument(std::string_view bytes);
// Appends every field of `doc` (a document value) to `out`, which must be initialised.
void AppendDocument(bson_t* out, const Value& doc);
// The document value of a BSON document from outside: a copy of its bytes, checked as DecodeBson does.
Result<Value> FromBson(const bson_t* doc);
// The same for a document the driver built and handed over (a command's reply; never a static
// view), which this destroys: its block becomes the value's bytes without a copy.
Result<Value> TakeBson(bson_t* doc);

}  // namespace bp::mongo::internal
