#pragma once

#include "quorl/session/QuorlSessionServices.h"

// The quorl session's web-preview parts, built from this area: the host's
// listening-server service and each workspace's web preview model. Whoever
// builds the session's services calls `installInto` (after the files area's,
// whose file service resolves the workspace folder).
namespace kestrow::webpreview {

void installInto(QuorlSessionServices &services);

} // namespace kestrow::webpreview
