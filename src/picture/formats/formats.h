#pragma once
// Every format's decoder, one file each in this folder. The loader's format
// table (loading.cpp) is the only place that maps extensions to them.
//
// A decoder reads its header from the Source, calls check_budget on the image's
// own sample layout and the `budget` it is given before it allocates any pixel
// memory, names its format in every error (FormatName), and returns the image
// in one of the ten sample layouts. Bad input is a LoadError, never a crash,
// an exception or a read past the end.

#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

Result<DecodedImage> decode_png(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_jpeg(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_gif(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_webp(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_pnm(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_tiff(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_tga(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_dds(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_bmp(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_ico(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_hdr(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_exr(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_farbfeld(Source& source, std::uint64_t budget);
Result<DecodedImage> decode_qoi(Source& source, std::uint64_t budget);

}  // namespace trovix
