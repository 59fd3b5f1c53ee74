#ifndef HEADERPROBE_H
#define HEADERPROBE_H

#include <cstddef>
#include <cstdint>

// What the header of a picture file says, read before any decoder sees the file:
// the fields that size or steer a decoder, checked against the file's own length,
// without allocating picture memory.
struct HeaderFacts {
    enum Verdict {
        Unknown,  // nothing read for this format: the decoder decides
        Sized,    // a plausible header claiming width x height
        Damaged,  // no valid file holds this header
    };
    Verdict verdict = Unknown;
    uint32_t width = 0;
    uint32_t height = 0;
};

// fif is the FreeImage format the file will be decoded as (FREE_IMAGE_FORMAT);
// bytes and size are the whole file.
HeaderFacts probeHeader(int fif, const unsigned char* bytes, size_t size);

// The same verdict for a file open for reading, of size bytes, read a few
// windows at a time, so that a file larger than the decoder's address space is
// probed all the same. Where reading fails or comes short, the file counts as
// ending there.
HeaderFacts probeHeader(int fif, int fd, size_t size);

#endif  // HEADERPROBE_H
