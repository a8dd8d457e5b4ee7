#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_hdr(Source&) { return fail(LoadErrorKind::unsupported, "hdr: not yet decoded"); }

}  // namespace trovix
