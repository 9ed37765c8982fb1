// Task<T>: the coroutine type of every asynchronous operation. Lazily started,
// awaited by its caller with symmetric transfer, and driven to completion by
// Runtime::run on the calling thread.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "client/frame_pool.hpp"
#include "client/panic.hpp"

namespace vessik {

template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type {
        std::optional<T> value;
        std::exception_ptr failure;  // only a Panic travels this way
        std::coroutine_handle<> continuation = std::noop_coroutine();

        // Frames come from a per-thread pool: a call creates several, and
        // malloc would otherwise be a good part of a round trip's own cost.
        static void* operator new(std::size_t size) { return frame_pool::allocate(size); }
        static void operator delete(void* frame, std::size_t size) noexcept { frame_pool::release(frame, size); }

        Task get_return_object() { return Task(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct ResumeCaller {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(Handle h) noexcept { return h.promise().continuation; }
                void await_resume() noexcept {}
            };
            return ResumeCaller{};
        }
        template <class U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() noexcept { failure = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    // A task that is finished before it starts: no frame, no suspension. Fast
    // paths return these when the work was done without waiting.
    static Task ready(T value) { return Task(std::move(value)); }

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})), ready_(std::move(other.ready_)) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Awaiting a task starts it; the caller resumes when it finishes.
    bool await_ready() const noexcept { return !handle_; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        handle_.promise().continuation = caller;
        return handle_;
    }
    T await_resume() { return take_result(); }

    Handle handle() const noexcept { return handle_; }

    T take_result() {
        if (!handle_) {
            if (!ready_) panic("task result taken twice");
            return std::move(*ready_);
        }
        auto& promise = handle_.promise();
        if (promise.failure) std::rethrow_exception(promise.failure);
        if (!promise.value) panic("task finished without a result");
        return std::move(*promise.value);
    }

private:
    explicit Task(Handle h) : handle_(h) {}
    explicit Task(T value) : ready_(std::move(value)) {}
    Handle handle_;
    std::optional<T> ready_;
};

}  // namespace vessik
