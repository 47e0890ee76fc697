/*
 * Builds the site description from the base address and extra CA certificates fixed at build time.
 */
#include "core/http.h"

#include "build_config.h"

namespace vorn {

Site Site::from_build() { return Site{build::SITE_BASE, build::EXTRA_CA_PEM}; }

}  // namespace vorn
