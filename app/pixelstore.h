#ifndef PIXELSTORE_H
#define PIXELSTORE_H

#include <cstddef>
#include <memory>

#include "picturedecoder.h"

// Shared memory that holds one decoded picture: a memory file the decoder
// writes into and the application keeps mapped. Fresh pages cost a fault each
// on first touch (about 5 us per 4 KiB here, 0.5 s for the largest float
// picture), so stores are kept mapped and reused picture after picture.
class PixelStore {
public:
    struct Release {
        void operator()(PixelStore* store) const;
    };
    using Lease = std::unique_ptr<PixelStore, Release>;

    // A free store from the pool, or a new one while every store is held by a
    // live document; null when the system refuses the memory.
    static Lease acquire();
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
    bool create();

    int file = -1;
    unsigned char* memory = nullptr;
};

#endif  // PIXELSTORE_H
