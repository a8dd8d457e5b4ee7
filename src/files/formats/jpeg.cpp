#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_jpeg(Source&) { return fail(LoadErrorKind::unsupported, "jpeg: not yet decoded"); }

}  // namespace trovix
