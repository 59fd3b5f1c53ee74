// Loading through the decoder program: the same pixels and metadata as the
// in-process decode and as FreeImage's own road; a decoder that crashes,
// hangs, swells or answers nonsense ends in one warning, the program alive
// and nothing left behind.
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTreeWidgetItemIterator>
#include <QtEndian>
#include <QtTest>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "builtdecoder.h"
#include "decoderprocess.h"
#include "picturedecoder.h"
#include "picturefiles.h"
#include "systemlimits.h"
#include "zelfifimg.h"
#include "zelimagedetailswidget.h"

namespace {

struct BitmapDeleter {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// ---- FreeImage's road, as the document took it before the decoder ----------

void normaliseFloat(FIBITMAP* bitmap) {
    const unsigned width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
    float low[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, high[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (unsigned y = 0; y < height; ++y) {
        const float* s = reinterpret_cast<const float*>(FreeImage_GetScanLine(bitmap, int(y)));
        for (unsigned x = 0; x < 3 * width; x += 3)
            for (int c = 0; c < 3; ++c) {
                const float v = s[x + c];
                if (!std::isfinite(v)) continue;
                if (v < low[c]) low[c] = v;
                if (v > high[c]) high[c] = v;
            }
    }
    const float minimum = std::fmin(low[0], std::fmin(low[1], low[2]));
    const float maximum = std::fmax(high[0], std::fmax(high[1], high[2]));
    const float factor = std::fabs(minimum - maximum) <= FLT_MIN ? 1.0f : 1.0f / (maximum - minimum);
    auto scaled = [minimum, factor](float v) {
        const float r = (v - minimum) * factor;
        return r > 0.0f ? (r < 1.0f ? r : 1.0f) : 0.0f;
    };
    for (unsigned y = 0; y < height; ++y) {
        float* s = reinterpret_cast<float*>(FreeImage_GetScanLine(bitmap, int(y)));
        for (unsigned x = 0; x < 3 * width; x += 3) {
            const float s0 = s[x], s1 = s[x + 1], s2 = s[x + 2];
            s[x] = scaled(s2);
            s[x + 1] = scaled(s1);
            s[x + 2] = scaled(s0);
        }
    }
}

Bitmap rgbfWithoutClamping(FIBITMAP* rgbaf) {
    const unsigned width = FreeImage_GetWidth(rgbaf), height = FreeImage_GetHeight(rgbaf);
    Bitmap rgbf{FreeImage_AllocateT(FIT_RGBF, int(width), int(height))};
    for (unsigned y = 0; y < height; ++y) {
        const auto* s = reinterpret_cast<const FIRGBAF*>(FreeImage_GetScanLine(rgbaf, int(y)));
        auto* t = reinterpret_cast<FIRGBF*>(FreeImage_GetScanLine(rgbf.get(), int(y)));
        for (unsigned x = 0; x < width; ++x) t[x] = {s[x].red, s[x].green, s[x].blue};
    }
    return rgbf;
}

// The converted, normalised, flipped bitmap and the tags as loaded.
struct PreviousRoad {
    Bitmap bitmap;
    int fileFormat = FIF_UNKNOWN;
    std::vector<QList<MetadataEntry>> models;
};

PreviousRoad previousRoad(const QString& path) {
    PreviousRoad road;
    const QByteArray name = path.toLocal8Bit();
    road.fileFormat = FreeImage_GetFileType(name.constData(), 0);
    Bitmap loaded{FreeImage_Load(FREE_IMAGE_FORMAT(road.fileFormat), name.constData(), 0)};
    if (!loaded) return road;
    for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model) {
        QList<MetadataEntry> entries;
        FITAG* tag = nullptr;
        auto text = [](const char* s) { return s ? QString::fromUtf8(s) : QStringLiteral("?"); };
        if (FIMETADATA* handle = FreeImage_FindFirstMetadata(FREE_IMAGE_MDMODEL(model), loaded.get(), &tag)) {
            do {
                entries.append({text(FreeImage_GetTagKey(tag)), text(FreeImage_GetTagDescription(tag)),
                                text(FreeImage_TagToString(FREE_IMAGE_MDMODEL(model), tag, nullptr))});
            } while (FreeImage_FindNextMetadata(handle, &tag));
            FreeImage_FindCloseMetadata(handle);
        }
        road.models.push_back(entries);
    }
    switch (FreeImage_GetImageType(loaded.get())) {
    case FIT_BITMAP:
        road.bitmap.reset(FreeImage_GetBPP(loaded.get()) == 32 ? loaded.release()
                                                                : FreeImage_ConvertTo32Bits(loaded.get()));
        break;
    case FIT_RGBAF:
        road.bitmap = rgbfWithoutClamping(loaded.get());
        break;
    default:
        road.bitmap.reset(FreeImage_GetImageType(loaded.get()) == FIT_RGBF ? loaded.release()
                                                                            : FreeImage_ConvertToRGBF(loaded.get()));
        break;
    }
    if (FreeImage_GetImageType(road.bitmap.get()) == FIT_RGBF) normaliseFloat(road.bitmap.get());
    FreeImage_FlipVertical(road.bitmap.get());
    return road;
}

// ---- The same decode in this process ----------------------------------------

class MemorySink : public DecodeSink {
public:
    void diagnostic(const std::string& text) override { diagnostics << QString::fromStdString(text); }
    void size(int32_t width, int32_t height) override {
        // Before any pixel: what the application prepares for comes first.
        announced = memory.empty() ? QSize(width, height) : QSize(-1, -1);
    }
    void tag(const TagRecord& record) override { tags.push_back(record); }
    bool pixels(size_t offset, const void* bytes, size_t count) override {
        if (offset + count > memory.size()) memory.resize(offset + count);
        std::memcpy(memory.data() + offset, bytes, count);
        return true;
    }
    QStringList diagnostics;
    QSize announced;
    std::vector<TagRecord> tags;
    std::vector<unsigned char> memory;
};

// ---- Pictures of every accepted pixel type ----------------------------------

uint32_t noise(int x, int y, int c) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return h ^ (h >> 15);
}

struct PictureCase {
    const char* file;
    FREE_IMAGE_FORMAT format;
    FREE_IMAGE_TYPE type;
    int bpp;
    int width, height;
    int saveFlags;
    bool transparentPalette;
    bool withTags;
};

// Sizes beyond one band of the decoder's rows where bands could go wrong.
const PictureCase pictureCases[] = {
    {"1-bit.bmp", FIF_BMP, FIT_BITMAP, 1, 37, 29, 0, false, false},
    {"4-bit.bmp", FIF_BMP, FIT_BITMAP, 4, 37, 29, 0, false, false},
    {"8-bit palette.png", FIF_PNG, FIT_BITMAP, 8, 37, 29, 0, false, false},
    {"8-bit transparent palette.png", FIF_PNG, FIT_BITMAP, 8, 37, 29, 0, true, false},
    {"16-bit 555.bmp", FIF_BMP, FIT_BITMAP, 16, 37, 29, 0, false, false},
    {"16-bit 565.bmp", FIF_BMP, FIT_BITMAP, 16, 38, 29, 0, false, false},
    {"24-bit many bands.tif", FIF_TIFF, FIT_BITMAP, 24, 1500, 800, TIFF_LZW, false, false},
    {"24-bit with tags.tif", FIF_TIFF, FIT_BITMAP, 24, 37, 29, 0, false, true},
    {"24-bit with tags.jpg", FIF_JPEG, FIT_BITMAP, 24, 37, 29, 0, false, true},
    {"24-bit with comments.png", FIF_PNG, FIT_BITMAP, 24, 37, 29, 0, false, true},
    {"32-bit alpha.png", FIF_PNG, FIT_BITMAP, 32, 37, 29, 0, false, false},
    {"32-bit alpha.tga", FIF_TARGA, FIT_BITMAP, 32, 37, 29, 0, false, false},
    {"RGB16.tif", FIF_TIFF, FIT_RGB16, 48, 37, 29, 0, false, true},
    {"RGBA16.png", FIF_PNG, FIT_RGBA16, 64, 37, 29, 0, false, false},
    {"RGBF many bands.tif", FIF_TIFF, FIT_RGBF, 96, 700, 500, 0, false, false},
    {"RGBF.exr", FIF_EXR, FIT_RGBF, 96, 37, 29, EXR_FLOAT, false, false},
    {"RGBF.hdr", FIF_HDR, FIT_RGBF, 96, 37, 29, 0, false, false},
    {"RGBAF.exr", FIF_EXR, FIT_RGBAF, 128, 37, 29, EXR_FLOAT, false, false},
    {"RGBAF with tags.tif", FIF_TIFF, FIT_RGBAF, 128, 37, 29, 0, false, true},
};

void addTags(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format) {
    FreeImage_SetMetadataKeyValue(FIMD_COMMENTS, bitmap, "Comment", "written for the decoder test");
    const char xmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                       "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
    FreeImage_SetMetadataKeyValue(FIMD_XMP, bitmap, "XMLPacket", xmp);
    if (format != FIF_TIFF) return;
    FITAG* artist = FreeImage_CreateTag();
    const char name[] = "Somebody";
    FreeImage_SetTagKey(artist, "Artist");
    FreeImage_SetTagID(artist, 0x013B);
    FreeImage_SetTagType(artist, FIDT_ASCII);
    FreeImage_SetTagCount(artist, sizeof name);
    FreeImage_SetTagLength(artist, sizeof name);
    FreeImage_SetTagValue(artist, name);
    FreeImage_SetMetadata(FIMD_EXIF_MAIN, bitmap, "Artist", artist);
    FreeImage_DeleteTag(artist);
}

bool writeCase(const PictureCase& c, const QString& path) {
    FIBITMAP* bitmap = c.bpp == 16 ? FreeImage_AllocateT(FIT_BITMAP, c.width, c.height, 16,
                                                         c.width == 38 ? FI16_565_RED_MASK : FI16_555_RED_MASK,
                                                         c.width == 38 ? FI16_565_GREEN_MASK : FI16_555_GREEN_MASK,
                                                         c.width == 38 ? FI16_565_BLUE_MASK : FI16_555_BLUE_MASK)
                                   : FreeImage_AllocateT(c.type, c.width, c.height, c.bpp);
    if (!bitmap) return false;
    const unsigned line = FreeImage_GetLine(bitmap);
    for (int y = 0; y < c.height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, y);
        if (c.type == FIT_RGBF || c.type == FIT_RGBAF) {
            float* s = reinterpret_cast<float*>(row);
            const int samples = int(line / 4);
            for (int i = 0; i < samples; ++i) s[i] = float(noise(i, y, 0) % 100000) / 1000.0f;
        } else if (c.type != FIT_BITMAP) {
            auto* s = reinterpret_cast<uint16_t*>(row);
            for (unsigned i = 0; i < line / 2; ++i) s[i] = uint16_t(noise(int(i), y, 1));
        } else {
            for (unsigned i = 0; i < line; ++i) row[i] = BYTE(noise(int(i), y, 2));
        }
    }
    if (c.bpp <= 8) {
        RGBQUAD* palette = FreeImage_GetPalette(bitmap);
        for (unsigned i = 0; i < FreeImage_GetColorsUsed(bitmap); ++i)
            palette[i] = {BYTE(noise(int(i), 0, 0)), BYTE(noise(int(i), 0, 1)), BYTE(noise(int(i), 0, 2)), 0};
    }
    if (c.transparentPalette) {
        BYTE table[256];
        for (int i = 0; i < 256; ++i) table[i] = BYTE(noise(i, 1, 3));
        FreeImage_SetTransparencyTable(bitmap, table, 256);
    }
    if (c.withTags) addTags(bitmap, c.format);
    return savePicture(bitmap, path, c.format, c.saveFlags);
}

QStringList treeRows(const QTreeWidget& tree) {
    QStringList rows;
    for (QTreeWidgetItemIterator it(const_cast<QTreeWidget*>(&tree)); *it; ++it)
        rows << (*it)->text(0) + QLatin1Char('=') + (*it)->text(1);
    return rows;
}

int openDescriptors() {
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// A SIGCHLD disposition for the span of a test: "default", "ignored", "no
// zombies", or "a handler reaps every child".
class ChildSignalDisposition {
public:
    explicit ChildSignalDisposition(const QString& disposition) {
        struct sigaction chosen = {};
        chosen.sa_handler = SIG_DFL;
        if (disposition == "ignored") chosen.sa_handler = SIG_IGN;
        if (disposition == "no zombies") chosen.sa_flags = SA_NOCLDWAIT;
        if (disposition.startsWith("a handler"))
            chosen.sa_handler = [](int) {
                const int saved = errno;
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                errno = saved;
            };
        sigaction(SIGCHLD, &chosen, &previous);
    }
    ~ChildSignalDisposition() { sigaction(SIGCHLD, &previous, nullptr); }
    ChildSignalDisposition(const ChildSignalDisposition&) = delete;
    ChildSignalDisposition& operator=(const ChildSignalDisposition&) = delete;

private:
    struct sigaction previous = {};
};

// The reused-number case, run as the first process of a PID namespace (see
// reusedNumberIsNeverSignalled); its exit code tells what happened.
volatile sig_atomic_t reapedDecoder = 0;
volatile sig_atomic_t stranger = 0;

int reusedNumberScenario(const QByteArray& file, int storeFd) {
    struct sigaction reaper = {};
    reaper.sa_handler = [](int) {
        const int saved = errno;
        pid_t child;
        while ((child = waitpid(-1, nullptr, WNOHANG)) > 0) {
            if (reapedDecoder != 0) continue;
            // The first child to end is the decoder: its number goes to a stranger at once.
            reapedDecoder = child;
            const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
            char number[16];
            int length = 0;
            for (pid_t n = child - 1; n > 0 || length == 0; n /= 10) number[length++] = char('0' + n % 10);
            for (int i = 0; i < length / 2; ++i) std::swap(number[i], number[length - 1 - i]);
            if (last >= 0 && write(last, number, size_t(length)) == length) {
                const pid_t pid = fork();
                if (pid == 0)
                    for (;;) pause();
                stranger = pid;
            }
            if (last >= 0) close(last);
        }
        errno = saved;
    };
    sigaction(SIGCHLD, &reaper, nullptr);
    const DecoderProcess::Reply reply = DecoderProcess::decode(file, storeFd);
    signal(SIGCHLD, SIG_DFL);
    if (stranger == 0 || stranger != reapedDecoder) return 1;
    // A signal sent takes a moment to end its target.
    bool alive = true;
    for (int waited = 0; alive && waited < 500; waited += 10) {
        alive = waitpid(stranger, nullptr, WNOHANG) == 0;
        usleep(10000);
    }
    kill(stranger, SIGKILL);
    if (!alive) return 2;
    return reply.outcome == DecoderProcess::Reply::Outcome::Failed ? 0 : 3;
}

// No child left running or unreaped.
bool noChildren() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// From here on, this process may not set the limits of another one, as a
// sandbox or a security module may rule; its own stay its to read and set.
bool refuseLimitsOfOtherProcesses() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prlimit64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),  // process 0: the caller itself
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A soft and a hard limit, as the decoder or the program runs under them.
struct LimitPair {
    quint64 soft, hard;
};

bool lowerForGood(int resource, LimitPair limit) {
    return ::lowerForGood(resource, rlim_t(limit.soft), rlim_t(limit.hard));
}

}  // namespace

Q_DECLARE_METATYPE(LimitPair)

class TestDecoder : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }

    // Debug output of the test, in order, while capturing.
    static QStringList& captured() {
        static QStringList lines;
        return lines;
    }
    static void capture(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtDebugMsg) captured() << text;
    }

    void useMisbehavingDecoder(const char* fault) {
        DecoderProcess::setProgram(QStringLiteral(MISBEHAVING_DECODER));
        DecoderProcess::setLimits({1500, uint64_t(512) << 20});
        qputenv("VELARIN_TEST_DECODER_FAULT", fault);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        installImageLibraryMessageFilter();
    }

    void cleanup() {
        useBuiltDecoder();
        DecoderProcess::setLimits({0, 0});
        qunsetenv("VELARIN_TEST_DECODER_FAULT");
        qunsetenv("VELARIN_TEST_DECODER_SIZE");
        qunsetenv("VELARIN_TEST_DECODER_MS");
    }

    // Pixels bit for bit, every model's tags and the details tree, through the
    // decoder program, in this process and by FreeImage's own road.
    void sameAsFreeImageRoad_data() {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < std::size(pictureCases); ++i)
            QTest::newRow(pictureCases[i].file) << int(i);
    }
    void sameAsFreeImageRoad() {
        QFETCH(int, index);
        const PictureCase& c = pictureCases[index];
        const QString file = path(QString::fromLatin1(c.file));
        QVERIFY(writeCase(c, file));
        const PreviousRoad road = previousRoad(file);
        QVERIFY(road.bitmap);
        const unsigned width = FreeImage_GetWidth(road.bitmap.get());
        const unsigned height = FreeImage_GetHeight(road.bitmap.get());
        const size_t pitch = FreeImage_GetPitch(road.bitmap.get());
        const size_t bytes = pitch * height;

        WarningRecorder warnings;
        ZELFIFIMG doc(file);
        QVERIFY(doc.getBitmap());
        QVERIFY(warnings.texts.isEmpty());
        QCOMPARE(FreeImage_GetImageType(doc.getBitmap()), FreeImage_GetImageType(road.bitmap.get()));
        QCOMPARE(FreeImage_GetBPP(doc.getBitmap()), FreeImage_GetBPP(road.bitmap.get()));
        QCOMPARE(FreeImage_GetWidth(doc.getBitmap()), width);
        QCOMPARE(FreeImage_GetHeight(doc.getBitmap()), height);
        QCOMPARE(size_t(FreeImage_GetPitch(doc.getBitmap())), pitch);
        QCOMPARE(doc.getFileFormat(), road.fileFormat);
        QCOMPARE(doc.getWholeBlock().plane0, static_cast<void*>(FreeImage_GetBits(doc.getBitmap())));
        QVERIFY(std::memcmp(FreeImage_GetBits(doc.getBitmap()), FreeImage_GetBits(road.bitmap.get()), bytes) == 0);

        MemorySink inProcess;
        const DecodeResult result = decodePicture(file.toLocal8Bit().constData(), inProcess);
        QCOMPARE(int(result.outcome), int(DecodeOutcome::Loaded));
        QCOMPARE(inProcess.memory.size(), bytes);
        QVERIFY(std::memcmp(inProcess.memory.data(), FreeImage_GetBits(road.bitmap.get()), bytes) == 0);

        bool anyTags = false;
        for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model) {
            const QList<MetadataEntry> entries = doc.readMetadata(FREE_IMAGE_MDMODEL(model));
            const QList<MetadataEntry>& expected = road.models[size_t(model)];
            anyTags = anyTags || !entries.isEmpty();
            QCOMPARE(entries.size(), expected.size());
            for (qsizetype i = 0; i < entries.size(); ++i) {
                QCOMPARE(entries[i].key, expected[i].key);
                QCOMPARE(entries[i].description, expected[i].description);
                QCOMPARE(entries[i].value, expected[i].value);
            }
            size_t inProcessCount = 0;
            for (const TagRecord& tag : inProcess.tags) inProcessCount += tag.model == model;
            QCOMPARE(qsizetype(inProcessCount), expected.size());
        }
        QCOMPARE(anyTags, c.withTags);

        // The tree shows every tag of its models as FreeImage reads them.
        ZELImageDetailsWidget tree(nullptr);
        tree.showImage(&doc);
        const QStringList rows = treeRows(tree);
        QVERIFY(rows.contains(QStringLiteral("Bits Per Pixel=%1").arg(FreeImage_GetBPP(road.bitmap.get()))));
        QVERIFY(rows.contains(QStringLiteral("File Format=") +
                              FreeImage_GetFormatFromFIF(FREE_IMAGE_FORMAT(road.fileFormat))));
        for (int model : {FIMD_EXIF_MAIN, FIMD_XMP})
            for (const MetadataEntry& entry : road.models[size_t(model)])
                QVERIFY2(rows.contains(entry.key + QLatin1Char('=') + entry.value), qPrintable(entry.key));
    }

    // The decoder's diagnostics arrive in their order, after the app's own.
    void diagnosticsAreRelayedInOrder() {
        QVERIFY(savePicture(makePicture(FIT_RGBF, 4, 4, 96, [](int, int, void* p) {
                                auto* pixel = static_cast<FIRGBF*>(p);
                                *pixel = {0.5f, 0.5f, 0.5f};
                            }),
                            path("flat.exr"), FIF_EXR, EXR_FLOAT));
        captured().clear();
        const QtMessageHandler previous = qInstallMessageHandler(capture);
        {
            ZELFIFIMG doc(path("flat.exr"));
            QVERIFY(doc.getBitmap());
        }
        qInstallMessageHandler(previous);
        const QStringList lines = captured();
        const qsizetype attempt = lines.indexOf(QRegularExpression("^Attempting to load: .*flat\\.exr$"));
        const qsizetype loaded = lines.indexOf(QStringLiteral("Loaded FIT_RGBF"));
        const qsizetype flat = lines.indexOf(QStringLiteral("This image is too flat"));
        QVERIFY2(attempt >= 0 && attempt < loaded && loaded < flat, qPrintable(lines.join('|')));
    }

    // Pixel types outside the five taken open nothing, with the one warning.
    void otherPixelTypesWarn_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("bpp");
        QTest::newRow("16-bit grey") << int(FIT_UINT16) << 16;
        QTest::newRow("float grey") << int(FIT_FLOAT) << 32;
        QTest::newRow("32-bit integer") << int(FIT_INT32) << 32;
    }
    void otherPixelTypesWarn() {
        QFETCH(int, type);
        QFETCH(int, bpp);
        const QString file = path(QStringLiteral("type%1.tif").arg(type));
        QVERIFY(savePicture(makePicture(FREE_IMAGE_TYPE(type), 8, 8, bpp), file, FIF_TIFF));
        WarningRecorder warnings;
        ZELFIFIMG doc(file);
        QVERIFY(!doc.getBitmap());
        QCOMPARE(warnings.texts, QStringList{QStringLiteral("Unable to load type%1.tif.").arg(type)});
    }

    // Whatever the decoder does wrong ends in the one warning within its limits.
    void misbehavingDecoderWarnsOnce_data() {
        QTest::addColumn<QByteArray>("fault");
        for (const char* fault : {"crash", "hang", "spin", "swell", "garbage", "huge record", "flood", "cut short",
                                  "no result", "lies about the size", "unknown kind", "fails after the result",
                                  "announces the size twice", "announces an impossible size"})
            QTest::newRow(fault) << QByteArray(fault);
    }
    void misbehavingDecoderWarnsOnce() {
        QFETCH(QByteArray, fault);
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        useMisbehavingDecoder(fault.constData());
        WarningRecorder warnings;
        QElapsedTimer clock;
        clock.start();
        ZELFIFIMG doc(path("fine.png"));
        QVERIFY(clock.elapsed() < 30000);
        QVERIFY(!doc.getBitmap());
        QVERIFY(doc.readMetadata(FIMD_EXIF_MAIN).isEmpty());
        QCOMPARE(warnings.texts, QStringList{QStringLiteral("Unable to load fine.png.")});
        QVERIFY(noChildren());
    }

    // Whatever SIGCHLD disposition the program runs with (ignored, as a launcher
    // may pass it on through exec; no zombies kept; a handler that waits for any
    // child), a good picture loads and a crashing decoder still ends in the one
    // warning.
    void childSignalDispositions_data() {
        QTest::addColumn<QString>("disposition");
        for (const char* disposition : {"ignored", "no zombies", "a handler reaps every child"})
            QTest::newRow(disposition) << QString::fromLatin1(disposition);
    }
    void childSignalDispositions() {
        QFETCH(QString, disposition);
        QVERIFY(writeFlatPicture(path("small.jpg"), 16, 12, FIF_JPEG));
        WarningRecorder warnings;
        const auto decode = [this, &disposition](const char* fault) {
            if (fault) useMisbehavingDecoder(fault);
            const ChildSignalDisposition chosen(disposition);
            return std::make_unique<ZELFIFIMG>(path("small.jpg"));
        };
        const auto good = decode(nullptr);
        const auto crashed = decode("crash");
        QVERIFY(good->getBitmap());
        QCOMPARE(good->getImageDesc().width, 16);
        QCOMPARE(good->getImageDesc().height, 12);
        QVERIFY(!crashed->getBitmap());
        QCOMPARE(warnings.texts, QStringList{QStringLiteral("Unable to load small.jpg.")});
    }

    // A decoder that cannot be started is named in the one warning, with the
    // system's reason and the place it was looked for; the file is not blamed.
    // Whether it ran is told by its first record, whatever SIGCHLD disposition
    // leaves of its exit status.
    void decoderThatCannotStartIsNamed_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("disposition");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << path("nowhere/velarin-decoder") << QByteArray() << "default"
                                 << "No such file or directory";
        QTest::newRow("not executable") << path("velarin-decoder") << QByteArray() << "default" << "Permission denied";
        QTest::newRow("of the wrong format") << path("text/velarin-decoder") << QByteArray() << "default"
                                             << "Exec format error";
        QTest::newRow("cannot run") << QStringLiteral(MISBEHAVING_DECODER) << QByteArray("cannot run") << "default"
                                    << "it ended before it could run, with exit status 127";
        QTest::newRow("dies before its first record")
            << QStringLiteral(MISBEHAVING_DECODER) << QByteArray("dies unheard") << "default"
            << "it was stopped by signal 11 before it could run";
        for (const char* disposition : {"ignored", "a handler reaps every child"})
            QTest::addRow("cannot run, SIGCHLD %s", disposition)
                << QStringLiteral(MISBEHAVING_DECODER) << QByteArray("cannot run") << QString(disposition)
                << "it ended before it could run";
    }
    void decoderThatCannotStartIsNamed() {
        QFETCH(QString, program);
        QFETCH(QByteArray, fault);
        QFETCH(QString, disposition);
        QFETCH(QString, reason);
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        QVERIFY(QDir(dir.path()).mkpath("text"));
        for (const QString& name : {path("velarin-decoder"), path("text/velarin-decoder")}) {
            QFile plain(name);
            QVERIFY(plain.open(QIODevice::WriteOnly));
            plain.write("not a program\n");
            plain.close();
        }
        QVERIFY(QFile::setPermissions(path("text/velarin-decoder"), QFile::ReadOwner | QFile::ExeOwner));
        if (!fault.isEmpty()) useMisbehavingDecoder(fault.constData());
        DecoderProcess::setProgram(program);
        const ChildSignalDisposition chosen(disposition);
        WarningRecorder warnings;
        ZELFIFIMG doc(path("fine.png"));
        QVERIFY(!doc.getBitmap());
        QVERIFY(doc.noFileCanBeTriedNow());
        QCOMPARE(warnings.texts, QStringList{QStringLiteral("The picture decoder velarin-decoder cannot be started "
                                                            "(%1), so no picture can be opened. It is looked for "
                                                            "beside the program, at %2.")
                                                 .arg(reason, program)});
        QVERIFY(noChildren());
        // A decoder that runs and fails blames the file, as before.
        useMisbehavingDecoder("crash");
        ZELFIFIMG crashed(path("fine.png"));
        QVERIFY(!crashed.noFileCanBeTriedNow());
    }

    // When the system refuses the descriptors for a decoder, that is said, and
    // the decoder is not called missing.
    void systemThatRefusesDescriptorsIsNamed() {
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        WarningRecorder warnings;
        bool refused = false;
        {
            // Room for the file's own checks, none for the channel.
            const LoweredLimit tight(RLIMIT_NOFILE, rlim_t(openDescriptors()));
            ZELFIFIMG doc(path("fine.png"));
            refused = !doc.getBitmap() && doc.noFileCanBeTriedNow();
        }
        QVERIFY(refused);
        QCOMPARE(warnings.texts, QStringList{QStringLiteral("No picture can be opened now: the system refused to "
                                                            "start a new process for the picture decoder (%1).")
                                                 .arg(QString::fromLocal8Bit(std::strerror(EMFILE)))});
        QVERIFY(noChildren());
        ZELFIFIMG doc(path("fine.png"));
        QVERIFY(doc.getBitmap());
    }

    // The decoder runs under its own budget or what the program itself runs
    // under, the lower of the two, soft and hard alike: never more than the
    // user allowed. The program's limits are lowered in a child, for good.
    void decoderLimitsStayWithinTheProgramsOwn_data() {
        QTest::addColumn<LimitPair>("ownSpace");
        QTest::addColumn<LimitPair>("ownProcessor");
        QTest::addColumn<LimitPair>("decoderSpace");
        QTest::addColumn<LimitPair>("decoderProcessor");
        QTest::addColumn<quint64>("budget");
        constexpr quint64 GiB = quint64(1) << 30, none = RLIM_INFINITY;
        // A gigabyte and more of room for this process itself, and a budget
        // above it (1.5 s: 3 s of processor, 4 hard).
        const quint64 below = (addressSpaceInUse() / GiB + 2) * GiB, budget = below + GiB;
        const LimitPair unlimited = {none, none}, processorBudget = {3, 4};
        QTest::newRow("the program unlimited")
            << unlimited << unlimited << LimitPair{budget, budget} << processorBudget << budget;
        QTest::newRow("a soft address space below the budget (ulimit -Sv)")
            << LimitPair{below, none} << unlimited << LimitPair{below, budget} << processorBudget << budget;
        QTest::newRow("a hard address space below the budget (ulimit -v)")
            << LimitPair{below, below} << unlimited << LimitPair{below, below} << processorBudget << budget;
        QTest::newRow("a soft address space below, the hard one within")
            << LimitPair{below, below + GiB / 2} << unlimited << LimitPair{below, below + GiB / 2}
            << processorBudget << budget;
        QTest::newRow("an address space above the budget")
            << LimitPair{budget + GiB, budget + 2 * GiB} << unlimited << LimitPair{budget, budget}
            << processorBudget << budget;
        QTest::newRow("less processor time than the budget")
            << unlimited << LimitPair{2, 3} << LimitPair{budget, budget} << LimitPair{2, 3} << budget;
        QTest::newRow("a soft processor limit below, the hard one above")
            << unlimited << LimitPair{2, 60} << LimitPair{budget, budget} << LimitPair{2, 4} << budget;
        QTest::newRow("every limit below")
            << LimitPair{below, below} << LimitPair{2, 2} << LimitPair{below, below} << LimitPair{2, 2} << budget;
    }
    void decoderLimitsStayWithinTheProgramsOwn() {
#ifdef VELARIN_SANITIZED
        QSKIP("The address-space limit stops the sanitizer's own reservations first");
#endif
        QFETCH(LimitPair, ownSpace);
        QFETCH(LimitPair, ownProcessor);
        QFETCH(LimitPair, decoderSpace);
        QFETCH(LimitPair, decoderProcessor);
        QFETCH(quint64, budget);
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        useMisbehavingDecoder("tells its limits");
        DecoderProcess::setLimits({1500, budget});
        const QString said = inChild([&] {
            if (!lowerForGood(RLIMIT_AS, ownSpace) || !lowerForGood(RLIMIT_CPU, ownProcessor))
                return QStringLiteral("the test's own limits are lower");
            captured().clear();
            qInstallMessageHandler(capture);
            WarningRecorder warnings;
            ZELFIFIMG doc(path("fine.png"));
            qInstallMessageHandler(nullptr);
            const QStringList told = captured().filter(QStringLiteral("limits: "));
            return (told.isEmpty() ? QStringLiteral("no limits told") : told.first()) +
                   (doc.getBitmap() ? QStringLiteral("; loaded") : "; " + warnings.texts.join(QLatin1Char(' ')));
        });
        if (said == "the test's own limits are lower") QSKIP("this test runs under lower hard limits");
        QCOMPARE(said, QStringLiteral("limits: address space %1 %2, processor %3 %4; loaded")
                           .arg(decoderSpace.soft)
                           .arg(decoderSpace.hard)
                           .arg(decoderProcessor.soft)
                           .arg(decoderProcessor.hard));
        QVERIFY(noChildren());
    }

    // A limit of the session's own that stops the decoder before its budget
    // would is told as that limit, with its value: the file may be fine, and a
    // smaller one opens under the same limits. An end at the budget, the wall
    // clock's or the processor's, stays the file's. The program's limits are
    // lowered in a child, for good.
    void sessionLimitThatStopsTheDecoderIsNamed_data() {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<int>("timeLimitMs");
        QTest::addColumn<LimitPair>("ownProcessor");
        QTest::addColumn<LimitPair>("ownFileSize");
        QTest::addColumn<QString>("told");
        QTest::addColumn<bool>("oneProcessor");
        constexpr quint64 none = RLIM_INFINITY;
        const LimitPair unlimited = {none, none};
        const QString processor = QStringLiteral("The picture decoder was stopped by the processor-time limit of "
                                                 "this session (%1 s) before it could decode %2.");
        const QString unable = QStringLiteral("Unable to load %2.");
        // 20 s of wall clock, 22 s of processor and 23 hard: on a crowded machine the
        // decoder may get a second of processor only after several of the clock.
        QTest::newRow("ulimit -St 1: SIGXCPU at the soft limit")
            << QByteArray("spin") << "fine.png" << 20000 << LimitPair{1, none} << unlimited << processor.arg(1)
            << false;
        QTest::newRow("ulimit -t 1: SIGKILL at the hard limit")
            << QByteArray("spin") << "fine.png" << 20000 << LimitPair{1, 1} << unlimited << processor.arg(1) << false;
        // The window and its decoder on one processor (taskset -c 0): the
        // decoder's end of the channel closes before it has ended, and the
        // window wakes in between.
        QTest::newRow("ulimit -St 1 on one processor")
            << QByteArray("spin") << "fine.png" << 20000 << LimitPair{1, none} << unlimited << processor.arg(1)
            << true;
        QTest::newRow("ulimit -t 1 on one processor")
            << QByteArray("spin") << "fine.png" << 20000 << LimitPair{1, 1} << unlimited << processor.arg(1) << true;
        // Killed here at the deadline, its processor time near the lower limit.
        QTest::newRow("the wall clock first, just below a lower processor limit")
            << QByteArray("spin") << "fine.png" << 1900 << LimitPair{2, 2} << unlimited << unable << false;
        QTest::newRow("the wall clock first, on one processor")
            << QByteArray("spin") << "fine.png" << 1900 << LimitPair{2, 2} << unlimited << unable << true;
        // 4 s of wall clock: 6 s of processor, 7 hard, spent on eight threads.
        QTest::newRow("the budget's processor time") << QByteArray("spins on every core") << "fine.png" << 4000
                                                     << unlimited << unlimited << unable << false;
        QTest::newRow("the session's processor limit at the budget's")
            << QByteArray("spins on every core") << "fine.png" << 4000 << LimitPair{6, 6} << unlimited << unable
            << false;
        QTest::newRow("ulimit -Sf 1024: SIGXFSZ in the pixels")
            << QByteArray() << "big.png" << 30000 << unlimited << LimitPair{1024 * 1024, none}
            << QStringLiteral("The picture decoder was stopped by the file-size limit of this session (1048576 "
                              "bytes) before it could decode %2.")
            << false;
    }
    void sessionLimitThatStopsTheDecoderIsNamed() {
        QFETCH(QByteArray, fault);
        QFETCH(QString, picture);
        QFETCH(int, timeLimitMs);
        QFETCH(LimitPair, ownProcessor);
        QFETCH(LimitPair, ownFileSize);
        QFETCH(QString, told);
        QFETCH(bool, oneProcessor);
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        QVERIFY(writeFlatPicture(path("small.png"), 10, 10, FIF_PNG));
        // 1.2 MB of pixels.
        QVERIFY(writeFlatPicture(path("big.png"), 600, 500, FIF_PNG));
        if (!fault.isEmpty()) useMisbehavingDecoder(fault.constData());
        DecoderProcess::setLimits({timeLimitMs, 0});
        // A store to reuse: under the file-size limit the system refuses a new one.
        QVERIFY(PixelStore::acquire());
        const QString said = inChild([&] {
            // As the program does: a write past the limit fails instead of ending it.
            signal(SIGXFSZ, SIG_IGN);
            if (oneProcessor && !onOneProcessor()) return QStringLiteral("no processor of its own");
            if (!lowerForGood(RLIMIT_CPU, ownProcessor) || !lowerForGood(RLIMIT_FSIZE, ownFileSize))
                return QStringLiteral("the test's own limits are lower");
            WarningRecorder warnings;
            bool triedAlone = false;
            {
                ZELFIFIMG doc(path(picture));
                triedAlone = !doc.getBitmap() && !doc.noFileCanBeTriedNow();
            }
            useBuiltDecoder();
            ZELFIFIMG small(path("small.png"));
            return warnings.texts.join(QLatin1Char('\n')) + (triedAlone ? "" : "; no further file can be tried") +
                   (small.getBitmap() ? "" : "; the small picture did not open") +
                   (noChildren() ? "" : "; a child left");
        });
        if (said == "the test's own limits are lower") QSKIP("this test runs under lower hard limits");
        if (said == "no processor of its own") QSKIP("this process may not be bound to one processor");
        QCOMPARE(said, QString(told).replace(QStringLiteral("%2"), picture));
    }

    // A limit that the system will not set for the decoder is the system's
    // refusal, said as such; the decoder is not called broken, nor the file.
    void limitsTheSystemWillNotSetAreItsRefusal() {
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        const QString said = inChild([this] {
            if (!refuseLimitsOfOtherProcesses()) return QStringLiteral("no filter");
            WarningRecorder warnings;
            ZELFIFIMG doc(path("fine.png"));
            return warnings.texts.join(QLatin1Char('\n')) +
                   (!doc.getBitmap() && doc.noFileCanBeTriedNow() ? QStringLiteral("; nothing can be opened") : "") +
                   (noChildren() ? "" : "; a child left");
        });
        if (said == "no filter") QSKIP("no system call filter can be set here");
        QCOMPARE(said, QStringLiteral("No picture can be opened now: the system refused to set the limits of the "
                                      "picture decoder (%1).; nothing can be opened")
                           .arg(QString::fromLocal8Bit(std::strerror(EPERM))));
    }

    // A pixel store that the system refuses, for a file-size limit below its
    // size or for want of a descriptor, is the system's refusal, said as such; the next load tries
    // again and opens the file.
    void refusedStoreIsTheSystemsRefusal_data() {
        addStoreRefusalRows();
    }
    void refusedStoreIsTheSystemsRefusal() {
        QFETCH(int, resource);
        QFETCH(int, error);
        if (const char* why = storeRefusalCannotRun(resource)) QSKIP(why);
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        const auto held = holdEveryStore();
        WarningRecorder warnings;
        bool refused = false;
        {
            const LoweredLimit tight = LoweredLimit::leavingNoStore(resource);
            ZELFIFIMG doc(path("fine.png"));
            refused = !doc.getBitmap() && doc.noFileCanBeTriedNow();
        }
        QVERIFY(refused);
        QCOMPARE(warnings.texts, QStringList{QStringLiteral("No picture can be opened now: the system refused the "
                                                            "shared memory that holds the picture's pixels (%1).")
                                                 .arg(QString::fromLocal8Bit(std::strerror(error)))});
        QVERIFY(noChildren());
        ZELFIFIMG again(path("fine.png"));
        QVERIFY(again.getBitmap());
        QCOMPARE(warnings.texts.size(), 1);
    }

    // A decoder that someone else reaped is never signalled: its number may
    // belong to another process by then. In a PID namespace of its own, the
    // decoder ends while a child of its keeps the channel open; a handler of
    // SIGCHLD reaps it and starts a stranger under the same number; the
    // decoder's deadline passes, and the stranger lives on.
    void reusedNumberIsNeverSignalled() {
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        useMisbehavingDecoder("leaves a holder");
        PixelStore::Lease store = PixelStore::acquire();
        QVERIFY(store);
        const QByteArray file = path("fine.png").toLocal8Bit();
        const pid_t harness = fork();
        if (harness == 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 && unshare(CLONE_NEWPID) != 0) _exit(77);
            const pid_t init = fork();
            if (init == 0) _exit(reusedNumberScenario(file, store->fd()));
            int status = 0;
            while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
        }
        int status = 0;
        QCOMPARE(waitpid(harness, &status, 0), harness);
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) QSKIP("no PID namespace can be made here");
        // 1: the decoder's number was not given again; 2: the stranger was killed; 3: the reply was taken.
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // What the decoder sent in time is taken even when the caller's work ran
    // past the deadline in one pass.
    void replyInTimeIsTakenAfterALongPass() {
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        useMisbehavingDecoder("slow");
        qputenv("VELARIN_TEST_DECODER_MS", "100");
        PixelStore::Lease store = PixelStore::acquire();
        QVERIFY(store);
        bool longPass = false;
        const DecoderProcess::Reply reply =
            DecoderProcess::decode(path("fine.png").toLocal8Bit(), store->fd(), [&longPass](int32_t width, int32_t) {
                if (width > 0 && !longPass) {
                    longPass = true;
                    usleep(1600 * 1000);
                }
                return DecoderProcess::WaitAnswer::Rest;
            });
        QVERIFY(longPass);
        QCOMPARE(reply.outcome, DecoderProcess::Reply::Outcome::Completed);
        QCOMPARE(reply.result.width, 10);
        QVERIFY(noChildren());
    }

    // Waiting without a callback for a decoder that lingers after its reply
    // sleeps: it takes next to no processor.
    void waitWithoutCallbackSleeps() {
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        useMisbehavingDecoder("lingers");
        DecoderProcess::setLimits({5000, 0});
        PixelStore::Lease store = PixelStore::acquire();
        QVERIFY(store);
        const auto processorSeconds = [] {
            struct rusage usage = {};
            getrusage(RUSAGE_SELF, &usage);
            return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        };
        QElapsedTimer clock;
        clock.start();
        const double before = processorSeconds();
        const DecoderProcess::Reply reply = DecoderProcess::decode(path("fine.png").toLocal8Bit(), store->fd());
        const double spent = processorSeconds() - before;
        QCOMPARE(reply.outcome, DecoderProcess::Reply::Outcome::Completed);
        QVERIFY(clock.elapsed() >= 1900);
        QVERIFY2(spent < 0.3, qPrintable(QString::number(spent)));
    }

    // The decoder tells the picture's size as soon as the header has passed,
    // before any pixel; a caller waiting for it gets the size while the decoder
    // still works, and is called again and again meanwhile.
    void sizeIsAnnouncedBeforeThePixels() {
        QVERIFY(writeFlatPicture(path("wide.png"), 40, 7, FIF_PNG));
        MemorySink sink;
        QCOMPARE(int(decodePicture(path("wide.png").toLocal8Bit().constData(), sink).outcome),
                 int(DecodeOutcome::Loaded));
        QCOMPARE(sink.announced, QSize(40, 7));

        useMisbehavingDecoder("slow");
        qputenv("VELARIN_TEST_DECODER_SIZE", "600x500");
        PixelStore::Lease store = PixelStore::acquire();
        QVERIFY(store);
        QList<QSize> seen;
        const DecoderProcess::Reply reply =
            DecoderProcess::decode(path("wide.png").toLocal8Bit(), store->fd(), [&seen](int32_t width, int32_t height) {
                seen << QSize(width, height);
                return DecoderProcess::WaitAnswer::Rest;
            });
        QCOMPARE(reply.outcome, DecoderProcess::Reply::Outcome::Completed);
        QVERIFY(seen.size() >= 5);
        QCOMPARE(seen.last(), QSize(600, 500));
        QVERIFY(seen.first() == QSize(0, 0) || seen.first() == QSize(600, 500));
    }

    // The store is sealed at its size, so no decoder can shrink it under the
    // window's mapping; a memory file whose seals do not hold is refused.
    void storeIsSealedAtItsSize() {
        PixelStore::Lease store = PixelStore::acquire();
        QVERIFY(store);
        constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
        QCOMPARE(fcntl(store->fd(), F_GET_SEALS) & seals, seals);
        QVERIFY(ftruncate(store->fd(), 4096) != 0);
        const int unsealable = memfd_create("unsealable", MFD_CLOEXEC);
        QVERIFY(unsealable >= 0);
        QCOMPARE(sealAtCapacity(unsealable), EPERM);
        close(unsealable);
        // A file that knows no seals at all answers the question with an error.
        const int plain = open(path("plain store").toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(plain >= 0);
        QCOMPARE(sealAtCapacity(plain), EINVAL);
        close(plain);
        QFile::remove(path("plain store"));
    }

    // One byte changed in a PSD that FreeImage itself wrote makes its loader
    // crash (a row length of the RLE table) or swell until the address-space
    // limit stops it (the channel count): the program warns once and goes on.
    void damagedPsdEndsInWarning_data() {
        QTest::addColumn<QString>("field");
        QTest::newRow("RLE row length") << "row length";
        QTest::newRow("channel count") << "channels";
    }
    void damagedPsdEndsInWarning() {
        QFETCH(QString, field);
        QVERIFY(savePicture(makePicture(FIT_BITMAP, 64, 48, 24,
                                        [](int x, int y, void* p) {
                                            BYTE* pixel = static_cast<BYTE*>(p);
                                            for (int c = 0; c < 3; ++c) pixel[c] = BYTE((x * 21 + y * 13 + c) & 0xF0);
                                        }),
                            path("rle.psd"), FIF_PSD, PSD_RLE));
        QFile file(path("rle.psd"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        // Header, then the colour mode, resource and layer sections, each after its
        // 32-bit length; then the compression word and the row lengths.
        auto big32 = [&bytes](qsizetype at) { return qFromBigEndian<quint32>(bytes.constData() + at); };
        qsizetype at = 26;
        for (int section = 0; section < 3; ++section) at += 4 + qsizetype(big32(at));
        QCOMPARE(qFromBigEndian<quint16>(bytes.constData() + at), quint16(1));
        bytes[field == "channels" ? 12 : at + 2] = char(0xFF);
        QFile damaged(path("damaged.psd"));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(bytes);
        damaged.close();

        ZELFIFIMG valid(path("rle.psd"));
        QVERIFY(valid.getBitmap());
        DecoderProcess::setLimits({3000, 0});
        WarningRecorder warnings;
        ZELFIFIMG doc(path("damaged.psd"));
        QVERIFY(!doc.getBitmap());
        QCOMPARE(warnings.texts, QStringList{QStringLiteral("Unable to load damaged.psd.")});
        QVERIFY(noChildren());
    }

    // The seam runs the program it names: an honest reply from it loads.
    void seamRunsTheNamedProgram() {
        QVERIFY(writeFlatPicture(path("fine.png"), 10, 10, FIF_PNG));
        useMisbehavingDecoder("honest");
        WarningRecorder warnings;
        ZELFIFIMG doc(path("fine.png"));
        QVERIFY(doc.getBitmap());
        QVERIFY(warnings.texts.isEmpty());
        QCOMPARE(doc.getImageDesc().width, 10);
        QCOMPARE(doc.getFileFormat(), 13);
    }

    // Failures in a row leave descriptors, children and stores as the first did.
    void failuresLeaveNothingBehind() {
        QVERIFY(writeFlatPicture(path("good.png"), 10, 10, FIF_PNG));
        QFile damaged(path("damaged.png"));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR garbage follows", 32));
        damaged.close();
        auto failOnce = [this](const char* fault, const QString& file) {
            if (fault) useMisbehavingDecoder(fault);
            WarningRecorder warnings;
            ZELFIFIMG doc(file);
            cleanup();
            return !doc.getBitmap() && warnings.texts.size() == 1;
        };
        QVERIFY(failOnce("crash", path("good.png")));
        const int descriptors = openDescriptors();
        const int stores = PixelStore::storeCount();
        for (int round = 0; round < 3; ++round) {
            QVERIFY(failOnce("crash", path("good.png")));
            QVERIFY(failOnce("hang", path("good.png")));
            QVERIFY(failOnce("flood", path("good.png")));
            QVERIFY(failOnce(nullptr, path("damaged.png")));
        }
        QCOMPARE(openDescriptors(), descriptors);
        QCOMPARE(PixelStore::storeCount(), stores);
        QVERIFY(noChildren());
        ZELFIFIMG doc(path("good.png"));
        QVERIFY(doc.getBitmap());
        QCOMPARE(PixelStore::storeCount(), stores);
    }

    // A store held by a live document is never written again; a released one
    // serves the next picture.
    void storesAreReusedOnlyWhenFree() {
        QVERIFY(writeFlatPicture(path("red.png"), 8, 8, FIF_PNG, 250, 0, 0));
        QVERIFY(writeFlatPicture(path("blue.png"), 8, 8, FIF_PNG, 0, 0, 250));
        auto first = std::make_unique<ZELFIFIMG>(path("red.png"));
        QVERIFY(first->getBitmap());
        const int stores = PixelStore::storeCount();
        {
            ZELFIFIMG second(path("blue.png"));
            QVERIFY(second.getBitmap());
            QVERIFY(FreeImage_GetBits(second.getBitmap()) != FreeImage_GetBits(first->getBitmap()));
            QCOMPARE(qRed(first->toQImage().pixel(3, 3)), 250);
            QCOMPARE(qBlue(second.toQImage().pixel(3, 3)), 250);
        }
        const int afterTwo = PixelStore::storeCount();
        QVERIFY(afterTwo >= stores);
        first.reset();
        ZELFIFIMG third(path("blue.png"));
        QVERIFY(third.getBitmap());
        QCOMPARE(PixelStore::storeCount(), afterTwo);
    }
};

VELARIN_TEST_MAIN(TestDecoder)
#include "tst_decoder.moc"
