#pragma once

// An owning COM interface pointer: released exactly once, cleared when released, so that a
// tear-down may run twice.

#include <unknwn.h>

#include <utility>

namespace quillmark::capture::windows_audio {

template <typename T> class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller owns.
    explicit ComRef(T *pointer) noexcept : pointer_(pointer) {}
    ComRef(const ComRef &) = delete;
    ComRef &operator=(const ComRef &) = delete;
    ComRef(ComRef &&other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComRef &operator=(ComRef &&other) noexcept {
        if (this != &other) reset(std::exchange(other.pointer_, nullptr));
        return *this;
    }
    ~ComRef() { reset(); }

    T *get() const noexcept { return pointer_; }
    T *operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // The slot for an out-parameter; whatever was held is released first.
    T **put() noexcept {
        reset();
        return &pointer_;
    }
    void **putVoid() noexcept { return reinterpret_cast<void **>(put()); }

    void reset(T *pointer = nullptr) noexcept {
        if (pointer_ != nullptr) pointer_->Release();
        pointer_ = pointer;
    }
    // Hands the reference to the caller.
    T *detach() noexcept { return std::exchange(pointer_, nullptr); }

private:
    T *pointer_ = nullptr;
};

} // namespace quillmark::capture::windows_audio
