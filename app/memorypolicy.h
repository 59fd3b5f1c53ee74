#pragma once

#include <malloc.h>

// Every slider step allocates picture-sized buffers (the rendered image, the view's
// copy). glibc gives blocks that large their own mapping and unmaps them on release,
// so each step paid for faulting in fresh pages: about three quarters of a step at
// 6000 x 5000 (480 against 123 ms measured). Served from the heap and kept there on
// release, the next step reuses the same memory. The cost: up to 1 GB of released
// memory stays with the process instead of returning to the system at once.
inline void keepPictureMemoryForReuse() {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}
