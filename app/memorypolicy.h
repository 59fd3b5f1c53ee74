// How the program takes memory and threads: what every user pays for at rest,
// and what a user's limit on address space (ulimit -v) counts.
#ifndef MEMORYPOLICY_H
#define MEMORYPOLICY_H

#include <QApplication>

// Every slider step allocates picture-sized buffers (the rendered image, the view's
// copy). glibc gives blocks that large their own mapping and unmaps them on release,
// so each step paid for faulting in fresh pages: about three quarters of a step at
// 6000 x 5000 (480 against 123 ms measured). Served from the heap and kept there on
// release, the next step reuses the same memory. The cost: up to 1 GB of released
// memory stays with the process instead of returning to the system at once.
void keepPictureMemoryForReuse();

// The above, and for the threads one heap shared by all and 1 MB stacks: a heap of
// each thread's own and 8 MB stacks are address space that a user's limit counts.
// Call before any thread is started, as the program does.
void takeMemoryAsTheProgramDoes();

// Some of the window's work waits for a thread of Qt's: the raster engine hands the
// scaling and conversion of large images to the global thread pool and waits for
// the pieces, and the platform's menu service waits for the session bus's thread.
// A thread that could not be started (no address space left for its stack) never
// answers, and the window waits for it for ever. So those threads are made while
// the window starts, before the engine takes its memory, and the pool's are kept:
// no later paint needs a new one. False when not all of them could be made; the
// pool then holds work that never runs, and the program cannot go on. Call once
// the application object exists, before the window is built.
bool startWindowThreads();

// The program's application object. Qt's own code reports memory it could not get
// by throwing std::bad_alloc, which nothing of Qt's catches: under a user's limit
// on address space a file dialog being built or a window being flushed would end
// the program. Here the event whose handling ran out is given up, the user is told
// once per action that the memory is short (tellMemoryShort), and the window goes on.
class ProgramApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};

#endif  // MEMORYPOLICY_H
