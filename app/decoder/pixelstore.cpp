#include "pixelstore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {
std::vector<std::unique_ptr<PixelStore>>& pool() {
    static std::vector<std::unique_ptr<PixelStore>> stores;
    return stores;
}
int made = 0;
}  // namespace

void PixelStore::Release::operator()(PixelStore* store) const {
    if (store) pool().emplace_back(store);
}

PixelStore::Lease PixelStore::acquire(int* refusal) {
    if (!pool().empty()) {
        Lease store(pool().back().release());
        pool().pop_back();
        return store;
    }
    Lease store(new PixelStore);
    if (const int error = store->create()) {
        delete store.release();
        if (refusal) *refusal = error;
        return nullptr;
    }
    return store;
}

int PixelStore::storeCount() { return made; }

bool sealAtCapacity(int fd) {
    constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (ftruncate(fd, off_t(PixelStore::capacity())) != 0) return false;
    fcntl(fd, F_ADD_SEALS, seals);
    // What counts is the seals the file holds; an error (-1) holds none.
    const int held = fcntl(fd, F_GET_SEALS);
    return held != -1 && (held & seals) == seals;
}

// The file is sized once for the largest picture; its pages come into being
// only where a picture is written.
int PixelStore::create() {
    file = memfd_create("velarin-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0) return errno;
    errno = EPERM;  // seals that do not hold, without an error of their own
    if (!sealAtCapacity(file)) return errno;
    void* mapped = mmap(nullptr, capacity(), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (mapped == MAP_FAILED) return errno;
    memory = static_cast<unsigned char*>(mapped);
    ++made;
    return 0;
}

PixelStore::~PixelStore() {
    if (memory) {
        munmap(memory, capacity());
        --made;
    }
    if (file >= 0) close(file);
}
