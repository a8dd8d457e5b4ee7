#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_webp(Source&) { return fail(LoadErrorKind::unsupported, "webp: not yet decoded"); }

}  // namespace trovix
