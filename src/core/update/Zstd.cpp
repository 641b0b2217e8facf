/*
 * Wraps zstd for single whole frames: plain compression, decoding into a buffer of exactly the
 * expected size, and patches made and applied with the old file as a reference prefix. Every
 * decode refuses a frame whose recorded size, whole length or decoded size differs from what the
 * caller expects. Each call creates and frees its own context.
 */
#include "core/update/Zstd.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace cvn::update {
namespace {

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, FreeCCtx>;
using DCtx = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

// zstd's smallest window (ZSTD_WINDOWLOG_MIN, which its header shows only to static linking).
constexpr int kMinWindowLog = 10;

int WindowLogFor(std::uint64_t bytes) {
  // The smallest log whose power of two covers `bytes`, but never under 10: 5000 bytes gives
  // bit_width(4999) = 13, a window of 8192; 1024 gives 10.
  const int log = bytes <= 1 ? 0 : static_cast<int>(std::bit_width(bytes - 1));
  return std::max(log, kMinWindowLog);
}

std::string Why(std::size_t code) { return ZSTD_getErrorName(code); }

// Decodes one frame with `dctx` into `out`; the frame must announce exactly out.size() bytes.
std::string DecodeExactly(ZSTD_DCtx* dctx, std::string_view frame, std::span<char> out) {
  const unsigned long long announced = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (announced == ZSTD_CONTENTSIZE_ERROR) return "not a zstd frame";
  // A frame that records no content size also fails here, since zstd's unknown-size value never
  // equals a buffer's size.
  if (announced != out.size()) return "the frame holds another size than expected";
  const std::size_t frameSize = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frameSize)) return Why(frameSize);
  // The frame must take up all of `frame`, so trailing bytes or a second frame are refused.
  if (frameSize != frame.size()) return "bytes after the frame";
  const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return Why(n);
  if (n != out.size()) return "the frame decoded to another size than expected";
  return {};
}

}  // namespace

std::string CompressFrame(std::string_view raw, int level) {
  const CCtx cctx(ZSTD_createCCtx());
  // An empty result means failure, since even an empty input compresses to a frame with a header.
  if (!cctx) return {};
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);  // every piece has its SHA-256
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

std::string DecompressFrame(std::string_view frame, std::span<char> out) {
  const DCtx dctx(ZSTD_createDCtx());
  if (!dctx) return "out of memory";
  return DecodeExactly(dctx.get(), frame, out);
}

bool PatchFits(std::uint64_t baseSize, std::uint64_t targetSize) {
  // The patch window must span both files, so their sum is bounded by the largest window the
  // decoder is allowed.
  return baseSize + targetSize <= (std::uint64_t{1} << kMaxPatchWindowLog);
}

std::optional<std::string> MakePatch(std::string_view base, std::string_view target, int level) {
  if (!PatchFits(base.size(), target.size())) return std::nullopt;
  const CCtx cctx(ZSTD_createCCtx());
  if (!cctx) return std::nullopt;
  ZSTD_CCtx* c = cctx.get();
  // The window reaches from the end of the new file back over the whole old one.
  const int windowLog = WindowLogFor(base.size() + target.size());
  // Long-distance matching lets matches reach far back into the reference; refPrefix holds for the
  // next frame only, so it is set right before compressing.
  const bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) &&
                  !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog)) &&
                  !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) &&
                  !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)) &&
                  !ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size()));
  if (!ok) return std::nullopt;
  std::string out(ZSTD_compressBound(target.size()), '\0');
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

std::string ApplyPatch(std::string_view base, std::string_view patch, std::span<char> out) {
  const DCtx dctx(ZSTD_createDCtx());
  if (!dctx) return "out of memory";
  ZSTD_DCtx* d = dctx.get();
  // One-shot decoding writes straight into `out`; the window only bounds how far back a match
  // may reach, never what is allocated.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kMaxPatchWindowLog)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(d, base.data(), base.size()))) {
    return "cannot set up the patch's decoder";
  }
  return DecodeExactly(d, patch, out);
}

}  // namespace cvn::update
