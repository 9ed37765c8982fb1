// A per-thread pool of coroutine frames. Each thread keeps a few released
// frames per size class and hands them out again; everything else goes to
// the global allocator.
#pragma once

#include <cstddef>

namespace vessik::frame_pool {

void* allocate(std::size_t size);
void release(void* frame, std::size_t size) noexcept;

}  // namespace vessik::frame_pool
