// Content-defined pieces: FastCDC (Xia et al., "FastCDC: a Fast and Efficient Content-Defined
// Chunking Approach for Data Deduplication", USENIX ATC 2016). A gear hash rolls over the bytes;
// a piece ends where its top bits are all zero. Normalised chunking: below the average size the
// test takes two more bits (cuts are rarer), above it two fewer (cuts come sooner), so sizes
// gather around the average; never below the minimum, never above the maximum. An edit moves
// only the cuts near it: the pieces of the rest of a file stay the same, and an installed file
// serves as the seed of its next release.
//
// The gear table is fixed (splitmix64 from a constant): publisher and launcher must cut alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cvn::update {

struct Chunking {
  std::uint32_t min = 16 * 1024;
  std::uint32_t avg = 64 * 1024;  // a power of two
  std::uint32_t max = 256 * 1024;
  bool operator==(const Chunking&) const = default;
};

// The largest piece any manifest may ask for.
inline constexpr std::uint32_t kMaxPieceSize = 16u << 20;

// Whether the sizes are usable: 64 <= min <= avg <= max <= kMaxPieceSize, avg a power of two.
bool ValidChunking(const Chunking& c);

// The length of the piece that starts at `data` (the rest of the file, or at least `max` bytes
// of it): between min and max, or all of `data` when that is shorter.
std::size_t CutPoint(std::string_view data, const Chunking& c);

// Cuts the bytes of the open file `fd` from its start to `size` into pieces, handing each with
// its offset, bytes and SHA-256 (lower-case hex) to `piece`. False on a read error or a file
// shorter than `size` (errno says why).
bool CutFile(int fd, std::uint64_t size, const Chunking& c,
             const std::function<void(std::uint64_t offset, std::string_view bytes, const std::string& sha256)>& piece);

}  // namespace cvn::update
