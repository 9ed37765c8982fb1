// A per-thread pool of coroutine frames. Each thread keeps a few released
// frames per size class and hands them out again; everything else goes to
// the global allocator.
#pragma once

#include <cstddef>
#include <new>

namespace vessik::frame_pool {

inline constexpr std::size_t GRANULE = 64;
inline constexpr std::size_t CLASSES = 32;       // frames up to 2 KiB are pooled
inline constexpr std::size_t KEPT_PER_CLASS = 16;

struct FreeFrame {
    FreeFrame* next;
};

struct Pool {
    FreeFrame* heads[CLASSES] = {};
    std::size_t counts[CLASSES] = {};
    ~Pool() {
        for (auto* head : heads) {
            while (head) {
                FreeFrame* next = head->next;
                ::operator delete(head);
                head = next;
            }
        }
    }
};

inline Pool& this_thread_pool() {
    thread_local Pool pool;
    return pool;
}

inline std::size_t size_class(std::size_t size) { return (size + GRANULE - 1) / GRANULE - 1; }

inline void* allocate(std::size_t size) {
    const std::size_t c = size_class(size);
    if (c < CLASSES) {
        Pool& pool = this_thread_pool();
        if (FreeFrame* frame = pool.heads[c]) {
            pool.heads[c] = frame->next;
            --pool.counts[c];
            return frame;
        }
        return ::operator new((c + 1) * GRANULE);
    }
    return ::operator new(size);
}

inline void release(void* frame, std::size_t size) noexcept {
    const std::size_t c = size_class(size);
    if (c < CLASSES) {
        Pool& pool = this_thread_pool();
        if (pool.counts[c] < KEPT_PER_CLASS) {
            auto* free_frame = static_cast<FreeFrame*>(frame);
            free_frame->next = pool.heads[c];
            pool.heads[c] = free_frame;
            ++pool.counts[c];
            return;
        }
    }
    ::operator delete(frame);
}

}  // namespace vessik::frame_pool
