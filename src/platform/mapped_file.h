// A whole file mapped into memory: the base of a patch and the file a patch is decoded into,
// which may be larger than the process wants to hold on its heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::file {

class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // The regular file at `path` (a link at its name followed, as readers do), read-only. An
  // empty file maps to nothing and is fine. Nothing on failure, errno saying why.
  static std::optional<Mapping> ForReading(const std::string& path);
  // The first `size` bytes of the open regular file `fd` (at least that long), writable and
  // shared: what is written lands in the file.
  static std::optional<Mapping> ForWriting(int fd, std::uint64_t size);

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  char* writable() const { return static_cast<char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
  void Reset();

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace cvn::file
