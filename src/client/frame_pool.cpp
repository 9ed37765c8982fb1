#include "client/frame_pool.hpp"

#include <memory>
#include <new>

namespace vessik::frame_pool {

namespace {

constexpr std::size_t GRANULE = 64;
constexpr std::size_t CLASSES = 32;  // frames up to 2 KiB are pooled
constexpr std::size_t KEPT_PER_CLASS = 16;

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

// The module is loaded with dlopen, where the default TLS model looks every
// access up through __tls_get_addr. A frame is taken and given back several
// times per call, so the hot pointer is a trivial initial-exec variable (8
// bytes of static TLS); the owner that frees the pool at thread exit is
// touched once per thread.
[[gnu::tls_model("initial-exec")]] thread_local Pool* current = nullptr;
thread_local std::unique_ptr<Pool> owner;

Pool& this_thread_pool() {
    if (!current) {
        owner = std::make_unique<Pool>();
        current = owner.get();
    }
    return *current;
}

std::size_t size_class(std::size_t size) { return (size + GRANULE - 1) / GRANULE - 1; }

}  // namespace

void* allocate(std::size_t size) {
    const std::size_t c = size_class(size);
    if (c >= CLASSES) return ::operator new(size);
    Pool& pool = this_thread_pool();
    if (FreeFrame* frame = pool.heads[c]) {
        pool.heads[c] = frame->next;
        --pool.counts[c];
        return frame;
    }
    return ::operator new((c + 1) * GRANULE);
}

void release(void* frame, std::size_t size) noexcept {
    const std::size_t c = size_class(size);
    if (c < CLASSES && current && current->counts[c] < KEPT_PER_CLASS) {
        auto* free_frame = static_cast<FreeFrame*>(frame);
        free_frame->next = current->heads[c];
        current->heads[c] = free_frame;
        ++current->counts[c];
        return;
    }
    ::operator delete(frame);
}

}  // namespace vessik::frame_pool
