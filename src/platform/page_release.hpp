// Gives the whole pages of [from, to) of a heap block back to the system
// while the block stays allocated: nothing reads those bytes again, and on
// POSIX they read as zero if touched. madvise(MADV_DONTNEED) on POSIX; on
// Windows the pages stay until the block is freed, which only raises the
// peak, never changes what the block holds for its reader.
#pragma once

namespace vessik::platform {

void release_pages(char* from, char* to) noexcept;

}  // namespace vessik::platform
