#include "memorypolicy.h"

#include <QDBusConnection>
#include <QSemaphore>
#include <QThreadPool>

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <memory>
#include <new>

#include "picturememory.h"

namespace {
constexpr size_t ThreadStackBytes = size_t(1) << 20;
// A thread that starts at all runs its first piece within milliseconds.
constexpr int DrawingThreadStartMs = 10000;

// glibc gives each thread that allocates a heap of its own, reserved 64 MB at a
// time: with Qt's drawing threads and the histogram's helpers that was some 600 MB
// of address space in a window whose work all runs on one thread. One heap serves
// every thread here.
void oneHeapForAllThreads() { mallopt(M_ARENA_MAX, 1); }

// A thread's stack is address space reserved whole when it starts: 8 MB by default
// here, for threads that decode no pictures and recurse nowhere deep. Threads of
// this process get 1 MB unless they ask for more.
void smallThreadStacks() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, ThreadStackBytes) == 0) pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}
}  // namespace

void keepPictureMemoryForReuse() {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

void takeMemoryAsTheProgramDoes() {
    keepPictureMemoryForReuse();
    oneHeapForAllThreads();
    smallThreadStacks();
}

bool startWindowThreads() {
    // The bus is asked once for the platform's menus; its thread is made now.
    QDBusConnection::sessionBus();
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    const int count = pool->maxThreadCount();
    // Each first piece holds its thread until all have started, so that every
    // thread of the pool is made now; a piece that comes late finds its
    // semaphores still there.
    struct Meeting {
        QSemaphore arrived, released;
    };
    const auto meeting = std::make_shared<Meeting>();
    for (int i = 0; i < count; ++i)
        pool->start([meeting] {
            meeting->arrived.release();
            meeting->released.acquire();
        });
    const bool all = meeting->arrived.tryAcquire(count, DrawingThreadStartMs);
    meeting->released.release(count);
    return all;
}

bool ProgramApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::bad_alloc&) {
        // Written without allocating: there may be nothing left to allocate.
        std::fputs("velarin: the memory ran out while an event was handled; it is given up\n", stderr);
        tellMemoryShort();
        return false;
    }
}
