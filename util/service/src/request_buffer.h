// The bytes a connection has received since its last reply.
#pragma once

#include <cstddef>
#include <string_view>

// Holds up to `capacity` bytes. Up to 64 KiB live on the heap and stay there
// between requests; a longer request moves to a private mapping of
// `capacity` bytes, which clear() hands back to the system at once. So an
// idle connection holds at most 64 KiB whatever it was sent before, and a
// long request is never copied as it grows (untouched pages of the mapping
// cost no memory).
class RequestBuffer {
 public:
  explicit RequestBuffer(std::size_t capacity) : capacity_(capacity) {}
  ~RequestBuffer() { release(); }
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

  // Appends `count` bytes. Throws std::length_error beyond the capacity, and
  // std::bad_alloc when the room cannot be had.
  void append(const char* bytes, std::size_t count);

  // Empties the buffer, handing a mapping back to the system.
  void clear() {
    size_ = 0;
    if (mapped()) release();
  }

 private:
  static constexpr std::size_t kHeapBytes = 64 * 1024;

  // The heap never holds more than kHeapBytes.
  bool mapped() const { return room_ > kHeapBytes; }
  void grow(std::size_t needed);
  void release();

  const std::size_t capacity_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;  // bytes data_ can hold
};
