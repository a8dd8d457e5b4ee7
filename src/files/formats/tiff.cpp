#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_tiff(Source&) { return fail(LoadErrorKind::unsupported, "tiff: not yet decoded"); }

}  // namespace trovix
