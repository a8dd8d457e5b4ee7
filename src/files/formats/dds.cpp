#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_dds(Source&) { return fail(LoadErrorKind::unsupported, "dds: not yet decoded"); }

}  // namespace trovix
