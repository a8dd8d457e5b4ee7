#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_exr(Source&) { return fail(LoadErrorKind::unsupported, "exr: not yet decoded"); }

}  // namespace trovix
