// A stand-in for the decoder program that fails in the way the environment
// variable VELARIN_TEST_DECODER_FAULT names, as a codec on a damaged file may,
// or takes its time as a slow codec does.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

std::string size(int32_t width, int32_t height) {
    std::string out;
    beginRecord(out, Size, 8);
    putWord(out, uint32_t(width));
    putWord(out, uint32_t(height));
    return out;
}

std::string result(int32_t outcome, int32_t width, int32_t height, int32_t kind) {
    std::string out;
    beginRecord(out, Result, 20);
    for (int32_t word : {outcome, int32_t(13), width, height, kind}) putWord(out, uint32_t(word));
    return out;
}

std::string diagnostic(const std::string& text) {
    std::string out;
    beginRecord(out, Diagnostic, text.size());
    return out + text;
}

// Says hello and takes its job as the decoder does, so that the limits are set
// before it misbehaves.
void begin() {
    std::string hello;
    beginRecord(hello, Hello, 0);
    send(hello);
    uint32_t length = 0;
    if (read(ChannelFd, &length, 4) != 4 || length > MaxPathBytes) std::_Exit(2);
    std::string path(length, '\0');
    for (size_t at = 0; at < length;) {
        const ssize_t n = read(ChannelFd, &path[at], length - at);
        if (n <= 0) std::_Exit(2);
        at += size_t(n);
    }
}
}  // namespace

int main() {
    const char* fault = std::getenv("VELARIN_TEST_DECODER_FAULT");
    const std::string mode = fault ? fault : "";
    // What the shell and the dynamic loader give when a program cannot run.
    if (mode == "cannot run") return 127;
    // Ends before its first record, as a program the loader kills would.
    if (mode == "dies unheard") std::raise(SIGSEGV);
    begin();
    if (mode == "crash") std::raise(SIGSEGV);
    if (mode == "hang")
        for (;;) pause();
    if (mode == "spin")
        for (volatile unsigned n = 0;; n = n + 1) {
        }
    // Spends processor time on eight threads at once, as a codec that decodes
    // in bands may, so that a processor-time limit comes before the wall clock's.
    if (mode == "spins on every core") {
        std::vector<std::thread> spinners;
        for (int n = 0; n < 7; ++n)
            spinners.emplace_back([] {
                for (volatile unsigned k = 0;; k = k + 1) {
                }
            });
        for (volatile unsigned k = 0;; k = k + 1) {
        }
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
    if (mode == "announces the size twice") send(size(10, 10) + size(10, 10) + result(1, 10, 10, 4));
    if (mode == "announces an impossible size") send(size(7000, 10) + result(1, 10, 10, 4));
    // Announces the size VELARIN_TEST_DECODER_SIZE ("600x500"), then works for
    // VELARIN_TEST_DECODER_MS milliseconds (800) before it answers honestly, or
    // that the file failed.
    if (mode == "slow" || mode == "slow failure") {
        int width = 600, height = 500, milliseconds = 800;
        if (const char* announced = std::getenv("VELARIN_TEST_DECODER_SIZE"))
            std::sscanf(announced, "%dx%d", &width, &height);
        if (const char* spent = std::getenv("VELARIN_TEST_DECODER_MS")) milliseconds = std::atoi(spent);
        send(size(width, height));
        usleep(useconds_t(milliseconds) * 1000);
        send(mode == "slow" ? result(1, 10, 10, 4) : result(5, 0, 0, 0));
    }
    // Ends at once, while a child of its own keeps the channel open.
    if (mode == "leaves a holder") {
        if (fork() == 0) {
            sleep(3);
            std::_Exit(0);
        }
        return 0;
    }
    // Answers at once and closes its channel, then takes its time to end.
    if (mode == "lingers") {
        send(result(1, 10, 10, 4));
        close(ChannelFd);
        sleep(2);
    }
    // Tells the limits it runs under: address space and processor time, soft and hard.
    if (mode == "tells its limits") {
        struct rlimit space = {}, processor = {};
        getrlimit(RLIMIT_AS, &space);
        getrlimit(RLIMIT_CPU, &processor);
        char text[160];
        std::snprintf(text, sizeof text, "limits: address space %llu %llu, processor %llu %llu",
                      (unsigned long long)space.rlim_cur, (unsigned long long)space.rlim_max,
                      (unsigned long long)processor.rlim_cur, (unsigned long long)processor.rlim_max);
        send(diagnostic(text) + result(1, 10, 10, 4));
    }
    if (mode == "fails after the result") {
        send(result(1, 10, 10, 4));
        return 1;
    }
    return 0;
}
