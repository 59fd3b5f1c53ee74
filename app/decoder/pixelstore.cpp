#include "pixelstore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

int sealAtCapacity(int fd) {
    constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (ftruncate(fd, off_t(PixelStore::capacity())) != 0) return errno;
    fcntl(fd, F_ADD_SEALS, seals);
    // What counts is the seals the file holds; an error (-1) holds none.
    const int held = fcntl(fd, F_GET_SEALS);
    if (held == -1) return errno;
    return (held & seals) == seals ? 0 : EPERM;
}

// The file is sized once for the largest picture; its pages come into being
// only where a picture is written.
int PixelStore::create() {
    file = memfd_create("velarin-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0) return errno;
    if (const int error = sealAtCapacity(file)) {
        close(file);
        file = -1;
        return error;
    }
    ++made;
    return 0;
}

int PixelStore::map(size_t bytes) {
    if (bytes > capacity()) return EINVAL;
    if (memory && mapped >= bytes) return 0;
    unmap();
    // Whole pages; an empty picture still gets one, so bits() is never null.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t length = std::max(page, (bytes + page - 1) / page * page);
    void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (at == MAP_FAILED) return errno;
    memory = static_cast<unsigned char*>(at);
    mapped = length;
    return 0;
}

void PixelStore::unmap() {
    if (memory) munmap(memory, mapped);
    memory = nullptr;
    mapped = 0;
}

PixelStore::~PixelStore() {
    unmap();
    if (file >= 0) {
        close(file);
        --made;
    }
}
