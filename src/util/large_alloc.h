// An allocator for lists that may grow to tens of megabytes: their storage is asked of
// the kernel in huge pages, so that filling it takes a few hundred page faults, not
// thousands. Small lists come from the heap as usual.
#ifndef CAMREPLAYER_LARGE_ALLOC_H
#define CAMREPLAYER_LARGE_ALLOC_H

#include <cstddef>
#include <new>
#include <sys/mman.h>

template <class T>
class LargeAllocator {
public:
    typedef T value_type;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&)
    {
    }

    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        if (bytes < LARGE)
            return static_cast<T*>(::operator new(bytes));
        void* p = mmap(nullptr, Rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        madvise(p, Rounded(bytes), MADV_HUGEPAGE);   // advice only: without huge pages it works as well
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n)
    {
        const size_t bytes = n * sizeof(T);
        if (bytes < LARGE)
            ::operator delete(p);
        else
            munmap(p, Rounded(bytes));
    }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const LargeAllocator<U>&) const
    {
        return false;
    }

private:
    static const size_t LARGE = size_t(1) << 20;
    static const size_t HUGE_PAGE = size_t(2) << 20;
    static size_t Rounded(size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }
};

#endif
