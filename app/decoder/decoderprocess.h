#ifndef DECODERPROCESS_H
#define DECODERPROCESS_H

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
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
        bool started = false;    // the decoder program could be run at all
        bool completed = false;  // the decoder ended normally with a well-formed reply
        DecodeResult result;
        std::vector<TagRecord> tags;
    };
    // What the caller does while the decoder works: called every few
    // milliseconds with the picture's size once the decoder has read it from the
    // header (0 x 0 until then). It returns soon; true asks for the next call at
    // once, as it has work left, false lets the wait sleep until the next step.
    using WhileWaiting = std::function<bool(int32_t width, int32_t height)>;
    // Milliseconds between two calls of WhileWaiting while it has no work left.
    static constexpr int WaitStepMs = 16;

    // Decodes path (local 8-bit encoding) with the pixels written into the
    // memory file storeFd. Never throws; any fault of the decoder gives a reply
    // that is not completed.
    static Reply decode(const QByteArray& path, int storeFd, const WhileWaiting& whileWaiting = {});

    static Limits defaultLimits();
    // velarin-decoder beside the running executable: the one place looked at.
    static QString defaultProgram();
    // The program decode runs: the default, or the test seam's.
    static QString program();

    // Test seam: another program or other limits; an empty program or a zero
    // limit restores the default.
    static void setProgram(const QString& program);
    static void setLimits(const Limits& limits);
};

#endif  // DECODERPROCESS_H
