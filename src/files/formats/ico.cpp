#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_ico(Source&) { return fail(LoadErrorKind::unsupported, "ico: not yet decoded"); }

}  // namespace trovix
