#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_png(Source&) { return fail(LoadErrorKind::unsupported, "png: not yet decoded"); }

}  // namespace trovix
