// A page-aligned block for file reads and writes: the kernel copies file data
// into and out of it several times faster than with malloc's alignment.
#ifndef KELVORA_BASE_BLOCK_BUFFER_H
#define KELVORA_BASE_BLOCK_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <new>

class BlockBuffer {
public:
    static constexpr std::size_t page = 4096;

    explicit BlockBuffer(std::size_t size)
        : size_((size + page - 1) / page * page), data_(static_cast<char*>(std::aligned_alloc(page, size_))) {
        if (!data_) throw std::bad_alloc();
    }
    ~BlockBuffer() { std::free(data_); }
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    char* get() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    char* data_;
};

#endif
