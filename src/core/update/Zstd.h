// zstd for the store: pieces are single frames (compressed alone, so any one can be fetched
// by itself), patches are frames made against the old file as a reference prefix (zstd's patch
// mode: long-distance matching, a window reaching back over the whole old file).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cvn::update {

// The largest window a patch may need: the old file and the new one together must fit in it.
inline constexpr int kMaxPatchWindowLog = 31;

// One frame holding `raw` (its size written in the frame). Empty on failure.
std::string CompressFrame(std::string_view raw, int level);

// Decodes a frame that must hold exactly out.size() bytes into `out`. Empty on success, else
// why not (a frame of another size, a damaged frame, trailing bytes).
std::string DecompressFrame(std::string_view frame, std::span<char> out);

// Whether a patch between files of these sizes fits a window zstd can use.
bool PatchFits(std::uint64_t baseSize, std::uint64_t targetSize);

// A frame that turns `base` into `target`. Nothing when it cannot be made.
std::optional<std::string> MakePatch(std::string_view base, std::string_view target, int level);

// Decodes `patch` against `base` into `out`, which must come out exactly full. Empty on success,
// else why not.
std::string ApplyPatch(std::string_view base, std::string_view patch, std::span<char> out);

}  // namespace cvn::update
