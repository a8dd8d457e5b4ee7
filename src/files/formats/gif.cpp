#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_gif(Source&) { return fail(LoadErrorKind::unsupported, "gif: not yet decoded"); }

}  // namespace trovix
