#ifndef DECODERPROCESS_H
#define DECODERPROCESS_H

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

#include "picturedecoder.h"

// Runs the decoder program on one file, under limits, and collects its reply:
// the result, the tags of every metadata model and, in the store, the pixels.
// The decoder's diagnostics go to the debug output as they arrive.
class DecoderProcess {
public:
    struct Limits {
        int timeLimitMs;             // wall clock; the decoder is killed past it
        uint64_t addressSpaceBytes;  // RLIMIT_AS of the decoder
    };
    struct Reply {
        bool completed = false;  // the decoder ended normally with a well-formed reply
        DecodeResult result;
        std::vector<TagRecord> tags;
    };

    // Decodes path (local 8-bit encoding) with the pixels written into the
    // memory file storeFd. Never throws; any fault of the decoder gives a reply
    // that is not completed.
    static Reply decode(const QByteArray& path, int storeFd);

    static Limits defaultLimits();
    // The program next to the running executable, else the one of the build tree.
    static QString defaultProgram();

    // Test seam: another program or other limits; an empty program or a zero
    // limit restores the default.
    static void setProgram(const QString& program);
    static void setLimits(const Limits& limits);
};

#endif  // DECODERPROCESS_H
