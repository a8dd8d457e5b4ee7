#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_farbfeld(Source&) { return fail(LoadErrorKind::unsupported, "farbfeld: not yet decoded"); }

}  // namespace trovix
