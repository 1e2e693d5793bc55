// The bytes read from a connection and not yet consumed. The first block is kept from request to
// request; what a large request made it grow is given back once it is drained, so that idle
// connections stay small.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace http::server {

class ReadBuffer {
 public:
  std::string_view data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room for at least `min` more bytes after the data, moving or growing the storage as needed.
  std::span<char> prepare(size_t min) {
    if (capacity_ - end_ < min) {
      size_t size = end_ - begin_;
      if (capacity_ - size >= min && begin_ > 0) {
        std::memmove(bytes_.get(), bytes_.get() + begin_, size);
      } else {
        size_t capacity = capacity_ ? capacity_ : kInitial;
        while (capacity - size < min) capacity *= 2;
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (size) std::memcpy(grown.get(), bytes_.get() + begin_, size);
        bytes_ = std::move(grown);
        capacity_ = capacity;
      }
      begin_ = 0;
      end_ = size;
    }
    return {bytes_.get() + end_, capacity_ - end_};
  }
  void commit(size_t n) { end_ += n; }

  bool hasStorage() const { return capacity_ != 0; }

  // When nothing is buffered, gives back any storage beyond the first block.
  void shrink() {
    if (!empty() || capacity_ <= kInitial) return;
    bytes_.reset();
    capacity_ = begin_ = end_ = 0;
  }

 private:
  static constexpr size_t kInitial = 4096;
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace http::server
