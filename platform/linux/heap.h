// The layer's memory. The library links no C++ runtime (no exceptions, no
// operator new, no standard containers that allocate), so that a host in C
// links it, and an unload leaves nothing of it: everything the layer keeps
// comes from malloc, through these, and every allocation that fails is a
// null or a false, never a throw. And the tables that live as long as the
// process (Immortal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace layer {

// A new T, built with `args`; null when memory is short.
template <typename T, typename... Args>
T* make_new(Args&&... args) noexcept {
    void* memory = std::malloc(sizeof(T));
    return memory != nullptr ? ::new (memory) T(std::forward<Args>(args)...) : nullptr;
}

// Ends and frees what make_new made (null: nothing).
template <typename T>
void destroy(T* object) noexcept {
    if (object == nullptr) return;
    object->~T();
    std::free(object);
}

// A growing array of T, which must be trivially copyable: its items move
// by realloc. A constant-initialised one takes no memory until its first
// push.
template <typename T>
class Growing {
    static_assert(std::is_trivially_copyable<T>::value, "items move by realloc");

public:
    constexpr Growing() noexcept = default;
    ~Growing() { std::free(items_); }
    Growing(const Growing&) = delete;
    Growing& operator=(const Growing&) = delete;

    // Appends `item`; false when memory is short (nothing changes then).
    bool push(const T& item) noexcept {
        if (size_ == capacity_ && !grow()) return false;
        items_[size_++] = item;
        return true;
    }
    // Removes the item at `at`; the last one takes its place.
    void remove_at(std::size_t at) noexcept { items_[at] = items_[--size_]; }
    void clear() noexcept { size_ = 0; }
    // Empties it and gives its memory back.
    void release() noexcept {
        std::free(items_);
        items_ = nullptr;
        size_ = capacity_ = 0;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t at) noexcept { return items_[at]; }
    const T& operator[](std::size_t at) const noexcept { return items_[at]; }
    // No memory is no items, whatever the size says.
    T* begin() noexcept { return items_; }
    T* end() noexcept { return items_ != nullptr ? items_ + size_ : nullptr; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ != nullptr ? items_ + size_ : nullptr; }

private:
    bool grow() noexcept {
        const std::size_t more = capacity_ == 0 ? 8 : capacity_ * 2;
        if (more > SIZE_MAX / sizeof(T)) return false;
        void* moved = std::realloc(items_, more * sizeof(T));
        if (moved == nullptr) return false;
        items_ = static_cast<T*>(moved);
        capacity_ = more;
        return true;
    }

    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A T built during static initialisation and never destroyed: the layer's
// process-wide tables, which a call from another thread or a destructor of
// the program's may still use while static destruction runs (the unload
// only empties them, unload.cpp).
template <typename T>
class Immortal {
public:
    Immortal() noexcept { ::new (static_cast<void*>(storage_)) T(); }
    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace layer
