/*
 * Hands back only pages lying wholly inside the range, since an edge page may also hold a
 * neighbour's bytes.
 */
#include "platform/page_release.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace vessik::platform {

void release_pages(char* from, char* to) noexcept {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 5000 to 13000 becomes 8192 to 12288: one page.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
    // A range without a whole page stops here; its length could wrap around.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace vessik::platform
