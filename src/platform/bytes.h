// Little-endian fields of the binary formats (resource blocks, shell links).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvn::bytes {

// Appends `v` as sizeof(T) little-endian bytes.
template <typename T>
void Put(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

// Reads fields from the front of a byte string; every read is checked against its end and
// fails (moving nothing) when the bytes run out.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::size_t pos() const { return pos_; }

  template <typename T>
  bool Get(T& v) {
    if (data_.size() - pos_ < sizeof(T)) return false;
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      acc |= std::uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    v = static_cast<T>(acc);
    pos_ += sizeof(T);
    return true;
  }
  bool Bytes(std::size_t n, std::string_view& out) {
    if (data_.size() - pos_ < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(std::size_t n) {
    std::string_view ignored;
    return Bytes(n, ignored);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace cvn::bytes
