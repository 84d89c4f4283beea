/*
 * Grows a connection's request bytes on the heap up to kHeapBytes, then moves them once into a
 * private mapping of the whole capacity; release frees whichever kind data_ is, told apart by
 * room_, so grow and release keep room_ matching data_.
 */
#include "request_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

void RequestBuffer::append(const char* bytes, std::size_t count) {
  if (size_ + count > room_) grow(size_ + count);
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
}

void RequestBuffer::grow(std::size_t needed) {
  // Checked before any allocation, so a refused append leaves the buffer unchanged.
  if (needed > capacity_) throw std::length_error("request buffer full");
  if (needed > kHeapBytes) {
    void* mapping =
        mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(mapping, data_, size_);
    std::free(data_);
    data_ = static_cast<char*>(mapping);
    room_ = capacity_;
    return;
  }
  // Doubles, capped at kHeapBytes: room 4096 and needed 5000 give 8192.
  const std::size_t room = std::min(std::max(needed, 2 * room_), kHeapBytes);
  void* block = std::realloc(data_, room);
  if (block == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(block);
  room_ = room;
}

void RequestBuffer::release() {
  if (mapped()) {
    munmap(data_, room_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  room_ = 0;
}
