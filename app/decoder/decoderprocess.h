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
    // The decoder's budget. Its limits are these or what this program itself
    // runs under, the lower of the two, soft and hard alike.
    struct Limits {
        int timeLimitMs;             // wall clock; the decoder is killed past it
        uint64_t addressSpaceBytes;  // RLIMIT_AS of the decoder
    };
    struct Reply {
        enum class Outcome {
            CouldNotStart,  // the decoder program cannot run: no file was tried
            Refused,        // the system refused what a decoder needs: no file was tried
            Failed,         // it ran, and crashed, hung, swelled or answered nonsense
            // A limit of the user's session, lower than the budget, ended it:
            // this file needs more than the limit allows, a smaller one may not.
            StoppedByUserLimit,
            Completed,      // it ended normally with a well-formed reply
        };
        // What the system refused, with Refused.
        enum class Refusal {
            Process,  // a process, or the descriptors or memory to start one
            Limits,   // the decoder's limits
        };
        // Which limit of the user's, with StoppedByUserLimit.
        enum class UserLimit {
            ProcessorTime,  // RLIMIT_CPU, in seconds
            FileSize,       // RLIMIT_FSIZE, in bytes: the store is a file to the system
        };
        Outcome outcome = Outcome::Failed;
        Refusal refused = Refusal::Process;
        UserLimit userLimit = UserLimit::ProcessorTime;
        uint64_t userLimitValue = 0;
        // With CouldNotStart or Refused: the system's error number, 0 when the
        // decoder was run but ended before its first record, and why, in words.
        int startError = 0;
        QString startFailure;
        DecodeResult result;
        std::vector<TagRecord> tags;
    };
    // What the caller's work answers while the decoder works.
    enum class WaitAnswer {
        Rest,   // nothing left to do: call again after WaitStepMs
        Again,  // work left: call again at once
        Stop,   // the decode is not wanted any more: end the decoder now
    };
    // What the caller does while the decoder works: called every few
    // milliseconds with the picture's size once the decoder has read it from the
    // header (0 x 0 until then), and once more when the decoder has ended, so
    // that what came meanwhile is seen before the reply is taken. It returns soon.
    using WhileWaiting = std::function<WaitAnswer(int32_t width, int32_t height)>;
    // Milliseconds between two calls of WhileWaiting while it has no work left.
    static constexpr int WaitStepMs = 16;

    // Decodes path (local 8-bit encoding) with the pixels written into the
    // memory file storeFd. Never throws; any fault of the decoder gives a reply
    // that is not completed, and so does a Stop of the caller's work.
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
