#ifndef PIXELSTORE_H
#define PIXELSTORE_H

#include <cstddef>
#include <memory>

#include "picturedecoder.h"

// Shared memory that holds one decoded picture: a memory file the decoder
// writes into and the application keeps mapped. Fresh pages cost a fault each
// on first touch, so stores are kept mapped and reused picture after picture.
class PixelStore {
public:
    struct Release {
        void operator()(PixelStore* store) const;
    };
    using Lease = std::unique_ptr<PixelStore, Release>;

    // A free store from the pool, or a new one while every store is held by a
    // live document; null when the system refuses the memory or a descriptor
    // for it, with the system's error number in *refusal.
    static Lease acquire(int* refusal = nullptr);
    // Stores made so far (held and pooled alike).
    static int storeCount();

    int fd() const { return file; }
    unsigned char* bits() const { return memory; }
    static constexpr size_t capacity() { return MaxPictureBytes; }

    PixelStore(const PixelStore&) = delete;
    PixelStore& operator=(const PixelStore&) = delete;
    ~PixelStore();

private:
    PixelStore() = default;
    // 0, or the system's error number.
    int create();

    int file = -1;
    unsigned char* memory = nullptr;
};

// Sizes the memory file fd for the largest picture and seals it at that size,
// so that no decoder can shrink it under a mapping (a read past the end of a
// shrunk file would kill the application). False when the seals do not hold:
// such a file must not be mapped.
bool sealAtCapacity(int fd);

#endif  // PIXELSTORE_H
