#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_pnm(Source&) { return fail(LoadErrorKind::unsupported, "pnm: not yet decoded"); }

}  // namespace trovix
