// The shared library as a caller and the loader see it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "tarnwick.h"

namespace {

// Returns the command's standard output, or an empty string if popen fails. The exit status is
// ignored.
std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Splits text on newlines into a set, dropping empty lines, so order and repeats make no
// difference to the comparisons.
std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        if (j > i) out.insert(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

TEST(SharedLibrary, ExportsExactlyTheElevenFunctions) {
    // nm -D lists the dynamic symbols. awk keeps the defined code, weak, data, bss, read-only and
    // indirect types and prints the name column, so undefined imports are excluded.
    std::string cmd = std::string("nm -D --defined-only '") + TARNWICK_SO_PATH +
                      "' | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sort";
    std::set<std::string> exported = words(runCommand(cmd));
    std::set<std::string> expected = {
        "VrkInitialise",     "VrkClose",           "VrkGetVersion",
        "VrkDRC_DefaultParameters", "VrkDRC_PreAnalyze", "VrkDRC_AnalyzeBlock",
        "VrkDRC_PostAnalyze", "VrkDRC_Process",    "VrkDRC_PreRender",
        "VrkDRC_RenderBlock", "VrkDRC_PostRender",
    };
    EXPECT_EQ(exported, expected);
}

TEST(SharedLibrary, NeedsOnlyLibcAndLibm) {
    // sed keeps only the bracketed library name from each NEEDED entry.
    std::string cmd = std::string("readelf -d '") + TARNWICK_SO_PATH +
                      "' | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\].*/\\1/p' | sort";
    std::set<std::string> needed = words(runCommand(cmd));
    // If the command failed, the set would be empty and the loop below would pass without checking
    // anything.
    ASSERT_FALSE(needed.empty());
    for (const std::string& lib : needed) {
        EXPECT_TRUE(lib == "libc.so.6" || lib == "libm.so.6" || lib == "libmvec.so.1")
            << "unexpected dependency " << lib;
    }
}

TEST(SharedLibrary, HeaderCompilesAsCAndCallsThrough) {
    // The C program prints "ok" only after all its checks pass; any early return leaves the output
    // empty.
    EXPECT_EQ(runCommand(TARNWICK_HEADER_C_EXE), "ok\n");
}

TEST(SharedLibrary, RecordsHaveTheirWordLayout) {
    // Pointer fields are pointer-sized; every other field is a 32-bit word in order.
    EXPECT_EQ(offsetof(InitParams, allocate), 24u);
    EXPECT_EQ(sizeof(DrcParams), 40u);
    EXPECT_EQ(sizeof(ImageDesc), 36u);
    EXPECT_EQ(sizeof(AnalysisDesc), 48u);
    EXPECT_EQ(offsetof(AnalysisDesc, dynamicRange), 36u);
    // The 32-bit words before this field end at byte 32. plane0 follows at 40 after padding to
    // 8-byte alignment, so these offsets assume 64-bit pointers.
    EXPECT_EQ(offsetof(BlockDesc, reserved8), 32u);
    EXPECT_EQ(offsetof(BlockDesc, plane0), 40u);
    EXPECT_EQ(offsetof(BlockDesc, reserved12), 64u);
    EXPECT_EQ(offsetof(ToneCurve, samples), 8u);
}
