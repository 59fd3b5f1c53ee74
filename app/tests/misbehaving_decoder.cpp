// A stand-in for the decoder program that fails in the way the environment
// variable VELARIN_TEST_DECODER_FAULT names, as a codec on a damaged file may.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoderprotocol.h"

using namespace DecoderProtocol;

namespace {
void send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = write(ChannelFd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) std::_Exit(3);
        at += size_t(n);
    }
}

std::string result(int32_t outcome, int32_t width, int32_t height, int32_t kind) {
    std::string out;
    beginRecord(out, Result, 20);
    for (int32_t word : {outcome, int32_t(13), width, height, kind}) putWord(out, uint32_t(word));
    return out;
}
}  // namespace

int main() {
    const char* fault = std::getenv("VELARIN_TEST_DECODER_FAULT");
    const std::string mode = fault ? fault : "";
    if (mode == "crash") std::raise(SIGSEGV);
    if (mode == "hang")
        for (;;) pause();
    if (mode == "spin")
        for (volatile unsigned n = 0;; n = n + 1) {
        }
    if (mode == "swell")
        for (;;) {
            // Touched, so the memory is really taken; fails at the address-space limit.
            void* block = std::malloc(size_t(64) << 20);
            if (!block) std::abort();
            std::memset(block, 1, size_t(64) << 20);
        }
    if (mode == "garbage") send(std::string("\x7fnot a reply at all", 19));
    if (mode == "huge record") {
        std::string out;
        beginRecord(out, Tag, uint32_t(0xFFFFFFF0u));
        send(out);
        pause();
    }
    if (mode == "flood") {
        // Tags without end, each within the caps.
        std::string tag;
        putWord(tag, 2);
        putText(tag, "Key");
        putText(tag, "Description");
        putText(tag, std::string(MaxTextBytes, 'v'));
        std::string record;
        beginRecord(record, Tag, tag.size());
        record += tag;
        for (;;) send(record);
    }
    if (mode == "cut short") {
        send(std::string("D\x05\x00\x00\x00hel", 8));
        return 0;
    }
    if (mode == "no result") return 0;
    // A well-formed reply for a 10 x 10 picture of the store's bytes.
    if (mode == "honest") send(result(1, 10, 10, 4));
    if (mode == "lies about the size") send(result(1, 100000, 100000, 4));
    if (mode == "unknown kind") send(result(1, 10, 10, 77));
    if (mode == "fails after the result") {
        send(result(1, 10, 10, 4));
        return 1;
    }
    return 0;
}
