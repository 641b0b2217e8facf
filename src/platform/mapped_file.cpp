/*
 * Owns a memory mapping of a whole file and unmaps it when destroyed, reset or overwritten by a
 * move. A move hands over the pointer and length and leaves the source empty. ForReading opens the
 * file by path and maps it read-only, and the mapping does not need that descriptor to stay open.
 * ForWriting maps a descriptor the caller keeps, read-write and shared.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/file.h"

namespace cvn::file {

Mapping::~Mapping() { Reset(); }

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Mapping::Reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

std::optional<Mapping> Mapping::ForReading(const std::string& path) {
  const UniqueFd fd = OpenForReading(path);
  if (!fd) return std::nullopt;
  const auto size = SizeOf(fd.get());
  if (!size) return std::nullopt;
  // A zero-length mmap fails with EINVAL, so an empty file gives an empty Mapping whose bytes() is
  // an empty view.
  if (*size == 0) return Mapping();
  if (*size > SIZE_MAX) {
    errno = EFBIG;
    return std::nullopt;
  }
  void* data = ::mmap(nullptr, static_cast<std::size_t>(*size), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  return Mapping(data, static_cast<std::size_t>(*size));
}

std::optional<Mapping> Mapping::ForWriting(int fd, std::uint64_t size) {
  if (size == 0) return Mapping();
  if (size > SIZE_MAX) {
    errno = EFBIG;
    return std::nullopt;
  }
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return std::nullopt;
  return Mapping(data, static_cast<std::size_t>(size));
}

}  // namespace cvn::file
