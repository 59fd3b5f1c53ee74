#ifndef PIXELSTORE_H
#define PIXELSTORE_H

#include <cstddef>
#include <memory>

#include "picturedecoder.h"

// Shared memory that holds one decoded picture: a memory file the decoder
// writes into and the application maps. Fresh pages cost a fault each on first
// touch, so stores are kept and reused picture after picture. The file is sized
// for the largest picture, but the application maps only as much of it as the
// pictures it held needed: address space is what a user's limit counts.
class PixelStore {
public:
    struct Release {
        void operator()(PixelStore* store) const;
    };
    using Lease = std::unique_ptr<PixelStore, Release>;

    // A free store from the pool, or a new one while every store is held by a
    // live document; null when the system refuses the memory file or a
    // descriptor for it, with the system's error number in *refusal.
    static Lease acquire(int* refusal = nullptr);
    // Stores made so far (held and pooled alike).
    static int storeCount();

    int fd() const { return file; }
    // The first bytes of the file, mapped; a mapping already large enough is
    // kept. 0, or the system's error number (ENOMEM where the address space is
    // short), with nothing mapped.
    int map(size_t bytes);
    // The mapped bytes, valid after a successful map.
    unsigned char* bits() const { return memory; }
    static constexpr size_t capacity() { return MaxPictureBytes; }

    PixelStore(const PixelStore&) = delete;
    PixelStore& operator=(const PixelStore&) = delete;
    ~PixelStore();

private:
    PixelStore() = default;
    // 0, or the system's error number.
    int create();
    void unmap();

    int file = -1;
    unsigned char* memory = nullptr;
    size_t mapped = 0;
};

// Sizes the memory file fd for the largest picture and seals it at that size,
// so that no decoder can shrink it under a mapping (a read past the end of a
// shrunk file would kill the application). 0, or the system's error number
// (EPERM for seals that do not hold without an error of their own): such a
// file must not be mapped.
int sealAtCapacity(int fd);

#endif  // PIXELSTORE_H
