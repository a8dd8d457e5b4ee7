#pragma once
// The JPEG decoder with the number of pieces it splits a picture into chosen
// by the caller, for the tests and benchmarks that compare a decode in bands
// with one in a single piece.

#include <cstdint>

#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

// decode_jpeg with the picture split into at most `pieces` bands (1: decoded
// whole on the calling thread); `bands`, when given, is set to the number of
// bands decoded (1 for a file decoded whole).
Result<DecodedImage> decode_jpeg_in_pieces(Source& source, std::uint64_t budget, unsigned pieces, unsigned* bands);

inline Result<DecodedImage> decode_jpeg_in_pieces(Source& source, std::uint64_t budget, unsigned pieces) {
    return decode_jpeg_in_pieces(source, budget, pieces, nullptr);
}

}  // namespace trovix
