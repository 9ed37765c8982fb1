/*
 * Fulfils the shared interface with an empty body, sparing callers a platform check.
 */
#include "platform/page_release.hpp"

namespace vessik::platform {

void release_pages(char*, char*) noexcept {}

}  // namespace vessik::platform
