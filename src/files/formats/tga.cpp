#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_tga(Source&) { return fail(LoadErrorKind::unsupported, "tga: not yet decoded"); }

}  // namespace trovix
