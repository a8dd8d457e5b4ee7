#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_bmp(Source&) { return fail(LoadErrorKind::unsupported, "bmp: not yet decoded"); }

}  // namespace trovix
