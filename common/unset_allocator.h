// An allocator for large buffers of plain numbers that are written whole before they are read
// (the Stage 1 result, the quantised channels, the DSD bits): a resize leaves the new elements
// unset instead of zeroing them. Zeroing a gigabyte first is a pass of its own over memory that is
// written anyway, and it takes every page fault up front, before the work can start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace quillmere {

template <typename T>
struct UnsetAllocator {
    static_assert(std::is_trivially_default_constructible_v<T>, "only for plain numbers");
    using value_type = T;

    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

    // Default-initialisation: nothing for a plain number. Construction from values is left to
    // std::allocator_traits, which places them as std::allocator does.
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }

    friend bool operator==(const UnsetAllocator&, const UnsetAllocator&) noexcept { return true; }
};

// Samples that a resize does not zero.
using UnsetSamples = std::vector<double, UnsetAllocator<double>>;
// One channel of quantised PCM samples that a resize does not zero.
using UnsetPcm = std::vector<std::int32_t, UnsetAllocator<std::int32_t>>;

}  // namespace quillmere
