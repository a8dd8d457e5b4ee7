#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_qoi(Source&) { return fail(LoadErrorKind::unsupported, "qoi: not yet decoded"); }

}  // namespace trovix
