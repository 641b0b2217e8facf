/*
 * Cuts a file into content-defined pieces. A fixed 256-entry table of 64-bit values drives a gear
 * hash in CutPoint, which keeps no state between calls. CutFile slides a buffer over the file,
 * asks CutPoint for the length of each next piece, and hands that piece with its SHA-256 to the
 * caller. GearTable builds the table once, on first use.
 */
#include "core/update/Chunker.h"

#include <array>
#include <bit>
#include <vector>

#include "net/Sha256.h"
#include "platform/file.h"

namespace cvn::update {
namespace {

using Gear = std::array<std::uint64_t, 256>;

Gear MakeGear() {
  Gear gear{};
  std::uint64_t state = 0x63766e2d67656172ULL;  // fixed for ever: the pieces of every store depend on it
  // Each entry comes from advancing the state by a constant and mixing the result, so the table
  // depends only on the seed and every build yields the same values.
  for (auto& g : gear) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    g = z ^ (z >> 31);
  }
  return gear;
}

const Gear& GearTable() {
  // Built on the first call only; C++ guarantees a function-local static is initialised once, even
  // with several threads.
  static const Gear gear = MakeGear();
  return gear;
}

// The top `bits` bits: the gear hash's high bits depend on the last 64 bytes, its low bits only
// on the last few.
std::uint64_t TopBits(int bits) { return bits <= 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

}  // namespace

bool ValidChunking(const Chunking& c) {
  return c.min >= 64 && c.min <= c.avg && c.avg <= c.max && c.max <= kMaxPieceSize && std::has_single_bit(c.avg);
}

std::size_t CutPoint(std::string_view data, const Chunking& c) {
  const std::size_t n = data.size();
  if (n <= c.min) return n;
  // bits is log2(avg): for avg 65536 it is 16, so strict tests the top 18 bits of h and loose the
  // top 14. A cut before avg then has a chance of about 2^-18 per byte, and after avg about 2^-14.
  const int bits = std::countr_zero(c.avg);
  const std::uint64_t strict = TopBits(bits + 2), loose = TopBits(bits - 2);
  const Gear& gear = GearTable();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::uint64_t h = 0;
  // h starts at zero at index min, so the first min bytes never touch the hash and the earliest
  // cut is min + 1.
  std::size_t i = c.min;
  const std::size_t normal = std::min<std::size_t>(c.avg, n), end = std::min<std::size_t>(c.max, n);
  for (; i < normal; ++i) {
    h = (h << 1) + gear[p[i]];
    if ((h & strict) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    h = (h << 1) + gear[p[i]];
    if ((h & loose) == 0) return i + 1;
  }
  // No cut was found by max, or data ran out first; then the piece is all that was seen, which is
  // the file's tail when data is shorter than max.
  return end;
}

bool CutFile(
    int fd, std::uint64_t size, const Chunking& c,
    const std::function<void(std::uint64_t offset, std::string_view bytes, const std::string& sha256)>& piece) {
  // At least 4 MiB and twice max, so after compaction there is always room to bring the unread
  // window back up to max bytes.
  const std::size_t capacity = std::max<std::size_t>(std::size_t{4} << 20, std::size_t{2} * c.max);
  std::vector<char> buffer(capacity);
  std::size_t start = 0, filled = 0;  // the unread window of the buffer
  std::uint64_t read = 0, offset = 0;
  Sha256 sha;
  while (offset < size) {
    // Refills only when fewer than max unread bytes remain and the file has more. This way
    // CutPoint always sees max bytes or the whole rest of the file, so where a piece is cut never
    // depends on where a read happened to end.
    if (filled - start < c.max && read < size) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
      filled -= start;
      start = 0;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - filled, size - read));
      const bool ok = file::ReadPiecesAt(fd, read, read + want, [&](std::string_view got) {
        std::copy(got.begin(), got.end(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += got.size();
      });
      if (!ok) return false;
      read += want;
    }
    const std::string_view rest(buffer.data() + start, filled - start);
    const std::size_t cut = CutPoint(rest, c);
    const std::string_view bytes = rest.substr(0, cut);
    // The hash is reset for each piece, so every digest covers that piece's bytes alone.
    sha.Reset();
    sha.Update(bytes);
    piece(offset, bytes, sha.Hex());
    start += cut;
    offset += cut;
  }
  return true;
}

}  // namespace cvn::update
