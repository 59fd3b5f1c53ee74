// Header probes on byte arrays and on files: valid files of every format
// FreeImage reads are sized as FreeImage loads them, truncated and hostile
// headers are refused, a file reads the same as its bytes in memory however
// large it is; and hostile files loaded through the program leave it alive,
// warned and small.
#include <QFile>
#include <QTemporaryFile>
#include <QtEndian>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "headerprobe.h"
#include "hostilefiles.h"
#include "viewertestkit.h"

using namespace hostile;
using testkit::Environment;

// Checks probeHeader against FreeImage and against itself, then sends hostile files through
// ImageViewer. probeHeader reports a picture's width and height from its header, or refuses the
// header as damaged. The helpers build inputs: files FreeImage writes, hand-built TIFFs, and valid
// headers with one field patched. They also turn each verdict into text, so the memory form
// (pointer and length) and the file form (descriptor and length) are compared in one QCOMPARE that
// prints both sides. Each data slot fills rows that the test slot of the same name fetches; the
// Verdict metatype declared here is what lets hostileFields carry a verdict in a column.
// initTestCase runs first and installs env, which the later slots use for paths, resets and
// collected warnings.
Q_DECLARE_METATYPE(HeaderFacts::Verdict)

namespace {

// One of the two warnings hostileFilesThroughTheProgram accepts, matched as a whole string; the
// other is "Unable to load" with the file name.
const QString tooLarge = QStringLiteral(
    "This image is too large. The application only supports images up to 6000x5000");

// A negative size probes the whole array; any other size is a prefix length and must not exceed
// bytes.size(), since the pointer is only valid that far.
HeaderFacts probe(int fif, const QByteArray& bytes, int size = -1) {
    return probeHeader(fif, reinterpret_cast<const unsigned char*>(bytes.constData()),
                       size_t(size < 0 ? bytes.size() : size));
}

// A verdict as text, so that a comparison shows both sides.
QByteArray factsText(const HeaderFacts& facts) {
    // Indexed by the verdict's value, so the order must stay Unknown, Sized, Damaged as 0, 1 and
    // 2, and a new verdict needs a name here too.
    static const char* const verdicts[] = {"Unknown", "Sized", "Damaged"};
    QByteArray text = verdicts[facts.verdict];
    // Only a Sized verdict carries its size, giving text such as "Sized 640 x 480"; the other two
    // verdicts are their bare names.
    if (facts.verdict == HeaderFacts::Sized)
        text += ' ' + QByteArray::number(facts.width) + " x " + QByteArray::number(facts.height);
    return text;
}

// The probe on an open file, as the decoder takes it: of its own length, or of
// the length it is said to have.
QByteArray fileVerdict(int fif, int fd, qint64 size = -1) {
    // Seeking to the end yields the file's length and leaves the descriptor's offset at the end;
    // an explicit size lets a caller claim more bytes than the file holds.
    if (size < 0) size = lseek(fd, 0, SEEK_END);
    return factsText(probeHeader(fif, fd, size_t(size)));
}

QByteArray fileVerdict(int fif, const QString& path) {
    QFile file(path);
    // "not opened" equals no verdict text, so a file that cannot be opened fails the comparison
    // and shows up in its message.
    return file.open(QIODevice::ReadOnly) ? fileVerdict(fif, file.handle()) : "not opened";
}

// The probe on the bytes written to a file of their own.
QByteArray writtenVerdict(int fif, const QByteArray& bytes) {
    QTemporaryFile file;
    // flush pushes QFile's buffered bytes to the descriptor before the probe reads through
    // file.handle(); without it the probe could see a shorter or empty file. Any failure gives
    // "not written", which matches no verdict, and the temporary file goes when it leaves scope.
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) return "not written";
    return fileVerdict(fif, file.handle());
}

// The format the program picks: by content, else by the name.
int formatOf(const QByteArray& bytes, const QString& name) {
    // FreeImage_OpenMemory takes a non-const pointer, hence the const_cast; the stream is only
    // read and is closed before returning, while bytes still holds the data.
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.constData())),
                                            DWORD(bytes.size()));
    FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromMemory(memory, 0);
    FreeImage_CloseMemory(memory);
    // Content wins over the name: BMP bytes in a file named x.png are probed as BMP. Only when no
    // signature matches does the extension decide, and an unknown extension stays FIF_UNKNOWN.
    if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(name.toLocal8Bit().constData());
    return fif;
}

// Width and height FreeImage loads; 0 x 0 when it cannot.
QSize loadedSize(int fif, const QByteArray& bytes) {
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.constData())),
                                            DWORD(bytes.size()));
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FREE_IMAGE_FORMAT(fif), memory, 0);
    FreeImage_CloseMemory(memory);
    // A default QSize is -1 x -1, which isValid() reports as invalid, so a failed load yields an
    // invalid size rather than 0 x 0, and the valid-files test checks for exactly that.
    QSize size;
    if (bitmap) size = QSize(int(FreeImage_GetWidth(bitmap)), int(FreeImage_GetHeight(bitmap)));
    FreeImage_Unload(bitmap);
    return size;
}

// Saves the pattern picture of this type, size and depth in format fif with the given save flags,
// such as TIFF_NONE for an uncompressed TIFF.
QByteArray written(FREE_IMAGE_TYPE type, int width, int height, int bpp, FREE_IMAGE_FORMAT fif, int flags = 0) {
    return savedBytes(patternPicture(type, width, height, bpp), fif, flags);
}

// A small valid file of every format FreeImage reads: written by FreeImage at
// several sizes, depths and compressions where it can write the format, built
// as bytes where it cannot.
struct ValidFile {
    // Row name in the data-driven tests.
    QByteArray label;
    // Format that both the probe and FreeImage are told to use.
    int fif;
    // The whole file; empty when FreeImage wrote nothing, which the valid-files test reports.
    QByteArray bytes;
};

QList<ValidFile> validFiles() {
    QList<ValidFile> files;
    // Written kinds carry their own format, and read-only seeds get theirs through formatOf, as
    // the program picks it from content and name.
    for (const WrittenKind& kind : writtenKinds()) files.append({kind.label, kind.fif, writtenFile(kind)});
    for (const Seed& seed : readOnlySeeds()) files.append({seed.name.toLatin1(), formatOf(seed.bytes, seed.name), seed.bytes});
    // Named .pcd, those bytes go to the camera raw decoder by their content.
    files.append({"pcd by name", FIF_PCD, pcdFile()});
    return files;
}

// A little-endian TIFF of FreeImage's with its planar configuration set.
QByteArray tiffWithPlanar(QByteArray tiff, uint16_t planar) {
    // Offset 4 holds the first directory's offset. The directory opens with a 2-byte entry count,
    // then 12-byte entries of tag, type, count and value. Tag 284 is PlanarConfiguration, and its
    // short value sits at entry + 8. Example: a directory at 200 puts entry 3 at 200 + 2 + 36 =
    // 238, with its value at 246. Without a 284 entry the result is an empty array.
    const int directory = int(qFromLittleEndian<quint32>(tiff.constData() + 4));
    const int entries = qFromLittleEndian<quint16>(tiff.constData() + directory);
    for (int i = 0; i < entries; ++i) {
        const int entry = directory + 2 + 12 * i;
        if (qFromLittleEndian<quint16>(tiff.constData() + entry) == 284) return patched(tiff, entry + 8, littleBytes(planar, 2));
    }
    return QByteArray();
}

// An 8-bit grey TIFF of one uncompressed strip, zeros, its directory (all
// values within the entries) after the strip: classic or big.
QByteArray tiffDirectory(bool big, int width, int height) {
    // The strip starts right after the header: 8 bytes in classic TIFF (4 of signature, 4 of
    // directory offset) and 16 in BigTIFF (8 of signature, 8 of offset).
    const uint64_t strip = big ? 16 : 8;
    // The baseline tags in order are: width, height, 8 bits a sample, no compression,
    // min-is-black, strip offset, one sample a pixel, and rows a strip equal to the height. The
    // last is the strip's byte count, width times height, which is 307200 for 640 x 480.
    const std::pair<uint32_t, uint64_t> entries[] = {
        {256, uint32_t(width)}, {257, uint32_t(height)}, {258, 8}, {259, 1}, {262, 1},
        {273, strip}, {277, 1}, {278, uint32_t(height)}, {279, uint64_t(width) * uint64_t(height)}};
    // The entry count field is 2 bytes in classic TIFF and 8 in BigTIFF.
    QByteArray directory = littleBytes(std::size(entries), big ? 8 : 2);
    for (const auto& [tag, value] : entries) {
        // The strip offset and byte count get type 4 and the rest type 3, each with a count of 1.
        // Each value is written into a field of 4 bytes, or 8 in BigTIFF.
        const bool wide = tag == 273 || tag == 279;
        directory += littleBytes(tag, 2) + littleBytes(wide ? 4 : 3, 2) + littleBytes(1, big ? 8 : 4) +
                     littleBytes(value, big ? 8 : 4);
    }
    // The trailing zeros are the next-directory offset, ending the chain after one directory. A
    // classic directory is thus 2 + 9 × 12 + 4 = 114 bytes, and a BigTIFF one 8 + 9 × 20 + 8 =
    // 196.
    return directory + zeros(big ? 8 : 4);
}

QByteArray tiffFile(bool big, int width, int height) {
    const QByteArray header = big ? QByteArray("II+\0\x08\0\0\0", 8) : QByteArray("II*\0", 4);
    const int strip = big ? 16 : 8;
    // The directory offset is strip + width × height, right after the zero strip. For a classic
    // 640 x 480 file that is 8 + 307200 = 307208, and the file ends 114 bytes later, so the
    // directory is its tail.
    return header + littleBytes(uint64_t(strip + width * height), big ? 8 : 4) + zeros(width * height) +
           tiffDirectory(big, width, height);
}

// The formats whose decoders size the picture themselves.
bool unprobed(int fif) { return fif == FIF_RAW || fif == FIF_FAXG3; }

// Failure text for the memory checks, which are all in KiB.
QString peakNote(qint64 kib) { return QStringLiteral("resident memory %1 KiB").arg(kib); }

}  // namespace

// QTest runs the private slots in declaration order, initTestCase first; env is one member shared
// by every slot, and the slots that load through the program reset it before loading.
class TestHeaderProbe : public QObject {
    Q_OBJECT

    Environment env;

private slots:
    void initTestCase() {
        // Every later path from env.path lies in env.dir, so a folder that could not be created
        // stops the run here.
        QVERIFY(env.dir.isValid());
        env.install();
    }

    void validFilesAreSizedAsFreeImageLoadsThem_data() {
        QTest::addColumn<int>("fif");
        QTest::addColumn<QByteArray>("bytes");
        // One row for each valid file, named by its label; the truncation and short-read slots
        // reuse this to get the same rows.
        for (const ValidFile& file : validFiles()) QTest::newRow(file.label.constData()) << file.fif << file.bytes;
    }
    void validFilesAreSizedAsFreeImageLoadsThem() {
        QFETCH(int, fif);
        QFETCH(QByteArray, bytes);
        QVERIFY2(!bytes.isEmpty(), "FreeImage wrote nothing");
        const HeaderFacts facts = probe(fif, bytes);
        // The file form is checked for every format, unprobed ones included, so the two forms must
        // agree even where the probe declines to size.
        QCOMPARE(writtenVerdict(fif, bytes), factsText(facts));
        if (unprobed(fif)) {
            // For RAW and FAX G3 only Unknown is accepted, and FreeImage's loaded size is not
            // consulted.
            QCOMPARE(facts.verdict, HeaderFacts::Unknown);
            return;
        }
        QCOMPARE(facts.verdict, HeaderFacts::Sized);
        const QSize loaded = loadedSize(fif, bytes);
        QVERIFY2(loaded.isValid(), "FreeImage cannot load the file");
        // The size FreeImage loads is the reference, so a probe that reads the wrong field or byte
        // order fails here.
        QCOMPARE(QSize(int(facts.width), int(facts.height)), loaded);
    }

    // Every prefix of a valid file is refused until the probe has all it reads,
    // and sized alike from there on: a truncation never changes the size.
    void truncationsAreDamagedOrSizedAlike_data() { validFilesAreSizedAsFreeImageLoadsThem_data(); }
    void truncationsAreDamagedOrSizedAlike() {
        QFETCH(int, fif);
        QFETCH(QByteArray, bytes);
        // Its width and height are what every sized prefix must repeat; unprobed formats never use
        // it.
        const HeaderFacts whole = probe(fif, bytes);
        int firstSized = -1;
        // The loop stops one byte short of the whole file, which the valid-files test covers. If
        // no prefix is sized, firstSized stays -1 and every prefix must be Damaged.
        for (int size = 0; size < bytes.size(); ++size) {
            const HeaderFacts facts = probe(fif, bytes, size);
            const QByteArray where = "prefix of " + QByteArray::number(size) + " bytes";
            if (unprobed(fif)) {
                QVERIFY2(facts.verdict == (size == 0 ? HeaderFacts::Damaged : HeaderFacts::Unknown), where);
                continue;
            }
            // firstSized records the shortest sized prefix, and from it on Sized is the only
            // accepted verdict, so Damaged or Unknown after it fails. Example: if a 20 x 12 PSD
            // were first sized at 26 bytes, prefixes 0 to 25 must be Damaged and 26 onwards Sized
            // 20 x 12.
            if (firstSized < 0 && facts.verdict == HeaderFacts::Sized) firstSized = size;
            QCOMPARE(facts.verdict, firstSized < 0 ? HeaderFacts::Damaged : HeaderFacts::Sized);
            if (firstSized >= 0) QVERIFY2(facts.width == whole.width && facts.height == whole.height, where);
        }
        // A firstSized of 0 would mean the probe sized a file of no bytes.
        if (!unprobed(fif)) QVERIFY2(firstSized != 0, "an empty file is sized");
    }

    // Fields at values no valid file holds, or at sizes beyond the program's
    // limits, in headers otherwise valid.
    void hostileFields_data() {
        QTest::addColumn<int>("fif");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<HeaderFacts::Verdict>("verdict");
        QTest::addColumn<QSize>("size");
        const auto D = HeaderFacts::Damaged;
        const auto S = HeaderFacts::Sized;
        // Damaged rows keep the size's invalid default, which hostileFields compares only for
        // Sized rows.
        auto row = [](const char* label, int fif, const QByteArray& bytes, HeaderFacts::Verdict verdict,
                      QSize size = QSize()) { QTest::newRow(label) << fif << bytes << verdict << size; };

        // PSD offsets used below: channel count at 12, width at 18, colour mode at 24 and the
        // colour mode section's length at 26. In these files compression sits at 38 and the first
        // run-length row count at 40.
        const QByteArray psd = psdFile(20, 12);
        // PSD depths are 1, 8, 16 or 32; each of these four must be refused.
        for (int depth : {0, 2, 24, 136}) row(qPrintable(QString("psd depth %1").arg(depth)), FIF_PSD, psdFile(8, 8, depth), D);
        row("psd no channel", FIF_PSD, patched(psd, 12, bigBytes(0, 2)), D);
        row("psd 57 channels", FIF_PSD, patched(psd, 12, bigBytes(57, 2)), D);
        row("rgb psd of 2 channels", FIF_PSD, psdFile(8, 8, 8, 2, 3), D);
        row("psd colour mode 5", FIF_PSD, patched(psd, 24, bigBytes(5, 2)), D);
        row("8-bit psd in bitmap mode", FIF_PSD, patched(psd, 24, bigBytes(0, 2)), D);
        row("psd width 0", FIF_PSD, patched(psd, 18, bigBytes(0, 4)), D);
        row("psd wider than the format", FIF_PSD, patched(psd, 18, bigBytes(30001, 4)), D);
        // 30000 is the widest a PSD may be, so it is Sized while 30001 is refused. The probe does
        // not apply the 6000 x 5000 limit in tooLarge, as the 40000-wide rows below also show.
        row("psd as wide as the format", FIF_PSD, patched(psd, 18, bigBytes(30000, 4)), S, QSize(30000, 12));
        row("psd section past the end", FIF_PSD, patched(psd, 26, bigBytes(0xFFFFFFF0u, 4)), D);
        row("psd compression 7", FIF_PSD, patched(psd, 38, bigBytes(7, 2)), D);
        row("psd run-length rows", FIF_PSD, psdRunLengthFile(20, 12), S, QSize(20, 12));
        row("psd run-length row unpacking past its end", FIF_PSD, psdRunLengthFile(20, 12, true), D);
        // 26 + 14 is byte 40, where the run-length table starts and the offset the next row
        // patches; 50 more bytes end the file inside the table.
        row("psd run-length table cut", FIF_PSD, psdRunLengthFile(20, 12).left(26 + 14 + 50), D);
        row("psd run-length row past the end", FIF_PSD, patched(psdRunLengthFile(20, 12), 40, bigBytes(5000, 2)), D);
        // Width 532 at offset 18 leaves the rows' packed data too short to unpack to that width.
        row("psd run-length rows short of the width", FIF_PSD, patched(psdRunLengthFile(20, 12), 18, bigBytes(532, 4)), D);

        ExrOptions shifted;
        shifted.channelListBytes = 128;
        shifted.damageNameAfterChannels = true;
        row("exr channel list declared longer", FIF_EXR, exrFile(8, 8, shifted), D);
        ExrOptions longer;
        longer.channelListBytes = 56;
        row("exr channel list one byte longer", FIF_EXR, exrFile(8, 8, longer), D);
        ExrOptions compression;
        compression.compression = 10;
        row("exr compression 10", FIF_EXR, exrFile(8, 8, compression), D);
        ExrOptions inverted;
        inverted.yMax = -5;
        row("exr data window upside down", FIF_EXR, exrFile(8, 8, inverted), D);
        ExrOptions tall;
        tall.yMax = 33554431;
        row("exr data window taller than its offsets", FIF_EXR, exrFile(8, 8, tall), D);
        row("exr version 3", FIF_EXR, patched(exrFile(8, 8), 4, littleBytes(3, 4)), D);
        row("exr", FIF_EXR, exrFile(8, 8), S, QSize(8, 8));

        const QByteArray jpeg = jpegFile(16, 16, true);
        // Offsets from the frame marker jpegFrameAt finds: segment length at +2, height and width
        // at +5, component count at +9, first component's sampling byte at +11.
        const int frame = jpegFrameAt(jpeg);
        row("jpeg 40000 x 40000", FIF_JPEG, patched(jpeg, frame + 5, bigBytes(40000, 2) + bigBytes(40000, 2)), S,
            QSize(40000, 40000));
        row("jpeg frame without components", FIF_JPEG, patched(jpeg, frame + 9, QByteArray(1, '\0')), D);
        row("jpeg frame length off", FIF_JPEG, patched(jpeg, frame + 2, bigBytes(18, 2)), D);
        row("jpeg sampling 0", FIF_JPEG, patched(jpeg, frame + 11, QByteArray(1, '\0')), D);
        // Offset 4 is the length of the segment right after the start-of-image marker, set far
        // past the end.
        row("jpeg segment past the end", FIF_JPEG, patched(jpeg, 4, bigBytes(0xFFF0, 2)), D);
        row("jpeg scan before the frame", FIF_JPEG, QByteArray("\xff\xd8\xff\xda\x00\x02\xff\xd9", 8), D);

        // 64 x 64 at one bit a pixel is 64 / 8 × 64 = 512 byte values, so 511 is one short and 100
        // far short.
        row("xbm short of data", FIF_XBM, xbmFile(64, 64, 100), D);
        row("xbm one value short", FIF_XBM, xbmFile(64, 64, 511), D);
        row("xbm full", FIF_XBM, xbmFile(64, 64, 512), S, QSize(64, 64));
        row("xbm without height", FIF_XBM, xbmFile(8, 8).replace("_height", "_depth"), D);

        // Its values line gives width 2, height 3, one colour and one character a pixel; the rows
        // below break one of these against the pixel rows.
        const QByteArray xpm = "/* XPM */\nstatic char *p[] = {\n\"2 3 1 1\",\n\". c #000000\",\n\"..\",\n\"..\",\n\"..\"};\n";
        row("xpm", FIF_XPM, xpm, S, QSize(2, 3));
        row("xpm row short", FIF_XPM, QByteArray(xpm).replace("\"..\"}", "\".\"}"), D);
        row("xpm row missing", FIF_XPM, QByteArray(xpm).replace(",\n\"..\"}", "}"), D);
        row("xpm 9 characters a pixel", FIF_XPM, QByteArray(xpm).replace("2 3 1 1", "2 3 1 9"), D);
        row("xpm no colour", FIF_XPM, QByteArray(xpm).replace("2 3 1 1", "2 3 0 1"), D);

        const QByteArray pict = pictFile(6, 5);
        // 512 bytes of preamble, 10 of size and frame, 4 of version, 26 of header opcode, and then
        // nothing.
        row("pict ending after its header opcode", FIF_PICT, pict.left(512 + 10 + 4 + 26), D);
        row("pict without version", FIF_PICT, patched(pict, 523, QByteArray(1, '\x12')), D);
        row("pict shorter than its preamble", FIF_PICT, pict.left(500), D);
        row("pict empty frame", FIF_PICT, patched(pict, 518, bigBytes(0, 2)), D);
        // The pixel map after the header opcode: row length at 554, depth at 582, colour table size at 606.
        row("pict colour table of 32768", FIF_PICT, patched(pict, 606, bigBytes(32767, 2)), D);
        // The high bit of 0x8002 marks a pixel map, leaving a row length of 2 bytes, too few for 6
        // pixels at 8 bits.
        row("pict 8-bit rows of 2 bytes", FIF_PICT, patched(pict, 554, bigBytes(0x8002, 2)), D);
        row("pict depth 3", FIF_PICT, patched(pict, 582, bigBytes(3, 2)), D);
        row("pict 4-bit map of 256 colours", FIF_PICT, patched(pict, 582, bigBytes(4, 2)), D);

        // Builds a 4 x 4 GIF from fixed bytes. descriptor decides whether an image descriptor
        // follows, with codeSize appended as its LZW minimum code size, and the same five closing
        // bytes end either form.
        auto gif = [](char codeSize, bool descriptor) {
            QByteArray g("GIF89a\x04\x00\x04\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);
            if (descriptor) g += QByteArray("\x2c\x00\x00\x00\x00\x04\x00\x04\x00\x00", 10) + codeSize;
            return g + QByteArray("\x02\x44\x01\x00\x3b", 5);
        };
        row("gif", FIF_GIF, gif(2, true), S, QSize(4, 4));
        row("gif code size 12", FIF_GIF, gif(12, true), D);
        row("gif code size 0", FIF_GIF, gif(0, true), D);
        // A logical screen with no image in it is not sized.
        row("gif without picture", FIF_GIF, gif(2, false), D);

        // Offsets into this BMP: info header size at 14, width at 18, height at 22, bit count at
        // 28, compression at 30, colours used at 46.
        const QByteArray bmp = written(FIT_BITMAP, 7, 5, 8, FIF_BMP);
        row("bmp 300 colours of 256", FIF_BMP, patched(bmp, 46, littleBytes(300, 4)), D);
        row("bmp 256 colours", FIF_BMP, patched(bmp, 46, littleBytes(256, 4)), S, QSize(7, 5));
        row("bmp depth 7", FIF_BMP, patched(bmp, 28, littleBytes(7, 2)), D);
        row("bmp 8-bit runs of 4 bits", FIF_BMP, patched(bmp, 30, littleBytes(2, 4)), D);
        // INT_MIN has no positive counterpart in 32 bits, so it cannot be negated into a height,
        // whereas −5 is a top-down picture of 5 rows.
        row("bmp height of INT_MIN", FIF_BMP, patched(bmp, 22, littleBytes(0x80000000u, 4)), D);
        row("bmp top-down", FIF_BMP, patched(bmp, 22, littleBytes(uint32_t(-5), 4)), S, QSize(7, 5));
        row("bmp negative width", FIF_BMP, patched(bmp, 18, littleBytes(uint32_t(-7), 4)), D);
        row("bmp header past the end", FIF_BMP, patched(bmp, 14, littleBytes(4000, 4)), D);
        row("bmp in an array", FIF_BMP, inBitmapArrays(bmp, 1), S, QSize(7, 5));
        // One array header is followed and a second inside it is refused, so depth alone decides
        // the 4200000-deep row, not its length.
        row("bmp in nested arrays", FIF_BMP, inBitmapArrays(bmp, 2), D);
        row("bmp in 4 million nested arrays", FIF_BMP, inBitmapArrays(bmp, 4200000), D);

        // The entry count is at 4; the one 16-byte entry holds the picture's offset at 18, and the
        // picture starts at 22, so 22 + 4 is its own header's width.
        const QByteArray ico = written(FIT_BITMAP, 16, 16, 24, FIF_ICO);
        row("ico without entries", FIF_ICO, patched(ico, 4, littleBytes(0, 2)), D);
        row("ico picture past the end", FIF_ICO, patched(ico, 18, littleBytes(0x100000, 4)), D);
        // 60000 is beyond the directory entry's one-byte width, so the size comes from the
        // picture's own header.
        row("ico picture 60000 wide", FIF_ICO, patched(ico, 22 + 4, littleBytes(60000, 4)), S, QSize(60000, 16));

        // TGA offsets: map type at 1, image type at 2, first map index at 3, pixel depth at 16.
        const QByteArray tga = written(FIT_BITMAP, 9, 7, 8, FIF_TARGA);
        row("tga map past 256 entries", FIF_TARGA, patched(tga, 3, littleBytes(200, 2)), D);
        row("tga map type 2", FIF_TARGA, patched(tga, 1, QByteArray(1, '\x02')), D);
        row("tga image type 5", FIF_TARGA, patched(tga, 2, QByteArray(1, '\x05')), D);
        row("tga depth 7", FIF_TARGA, patched(tga, 16, QByteArray(1, '\x07')), D);

        // PCX offsets: left edge at 4, planes at 65, bytes a row at 66; 4 bytes a row cannot hold
        // 21 pixels, and a left edge of 100 lies past the right edge.
        const QByteArray pcx = pcxFile(21, 13);
        row("pcx rows shorter than the width", FIF_PCX, patched(pcx, 66, littleBytes(4, 2)), D);
        row("pcx no plane", FIF_PCX, patched(pcx, 65, QByteArray(1, '\0')), D);
        row("pcx right of left", FIF_PCX, patched(pcx, 4, littleBytes(100, 2)), D);

        const QByteArray ras = rasFile(21, 13);
        // Depth at 12, map type and map length at 24 and 28: 800 bytes of map hold 800 / 3 = 266
        // RGB entries, more than 8 bits can index.
        row("ras map of 266 colours at 8 bits", FIF_RAS,
            patched(ras, 12, bigBytes(8, 4)) .replace(24, 8, bigBytes(1, 4) + bigBytes(800, 4)), D);
        row("ras depth 9", FIF_RAS, patched(ras, 12, bigBytes(9, 4)), D);

        const QByteArray sgi = sgiFile(20, 12, true);
        // In a run-length SGI the row offset table starts at 512, after the header; storage is at
        // 2, bytes a sample at 3, channel count at 10.
        row("sgi row past the end", FIF_SGI, patched(sgi, 512, bigBytes(0xFFFFFF00u, 4)), D);
        row("sgi storage 2", FIF_SGI, patched(sgi, 2, QByteArray(1, '\x02')), D);
        row("sgi 3 bytes a sample", FIF_SGI, patched(sgi, 3, QByteArray(1, '\x03')), D);
        row("sgi 5 channels", FIF_SGI, patched(sgiFile(20, 12, false), 10, bigBytes(5, 2)), D);

        const QByteArray iff = iffFile(20, 12);
        // The BMHD data starts at 20, after FORM, its length, ILBM, BMHD and its length, so the
        // plane count is byte 28; a form length equal to the file size claims 8 bytes more than
        // follow it.
        row("iff no plane", FIF_LBM, patched(iff, 28, QByteArray(1, '\0')), D);
        row("iff 12 planes", FIF_LBM, patched(iff, 28, QByteArray(1, '\x0c')), D);
        row("iff form past the end", FIF_LBM, patched(iff, 4, bigBytes(uint32_t(iff.size()), 4)), D);

        const QByteArray j2k = written(FIT_BITMAP, 40, 32, 24, FIF_J2K);
        // In the SIZ segment width and height sit at 8 and 12, origin at 16, tile width and height
        // at 24 and 28, and component count at 40. 6000 x 5000 in 1 x 1 tiles makes 30000000
        // tiles.
        row("j2k 6000 x 5000 in 1-pixel tiles", FIF_J2K,
            patched(j2k, 8, bigBytes(6000, 4) + bigBytes(5000, 4)).replace(24, 8, bigBytes(1, 4) + bigBytes(1, 4)), D);
        row("j2k origin right of the width", FIF_J2K, patched(j2k, 16, bigBytes(40, 4)), D);
        row("j2k component count off", FIF_J2K, patched(j2k, 40, bigBytes(4, 2)), D);
        // Width and tile width change together, so the picture stays one valid tile wide.
        row("j2k 40000 wide", FIF_J2K, patched(j2k, 8, bigBytes(40000, 4)).replace(24, 4, bigBytes(40000, 4)), S,
            QSize(40000, 32));
        const QByteArray jp2 = written(FIT_BITMAP, 40, 32, 24, FIF_JP2);
        // The same SIZ offsets apply, counted from just after the codestream box's type.
        const int codestream = jp2.indexOf("jp2c") + 4;
        row("jp2 codestream 40000 wide", FIF_JP2,
            patched(jp2, codestream + 8, bigBytes(40000, 4)).replace(codestream + 24, 4, bigBytes(40000, 4)), S,
            QSize(40000, 32));
        row("jp2 box past the end", FIF_JP2, patched(jp2, 0, bigBytes(0x7FFFFFFF, 4)), D);

        const QByteArray webp = written(FIT_BITMAP, 40, 30, 24, FIF_WEBP);
        // The RIFF length counts the bytes after its 8-byte header, so the file's full size claims
        // 8 more than exist.
        row("webp riff past the end", FIF_WEBP, patched(webp, 4, littleBytes(uint32_t(webp.size()), 4)), D);
        // Byte 23 follows the 12-byte RIFF header, the 8-byte chunk header and the 3-byte frame
        // tag.
        row("webp frame start code damaged", FIF_WEBP, patched(webp, 23, QByteArray(1, '\0')), D);

        // After the 8-byte signature the header chunk has its length at 8, width and height at 16
        // and 20, and bit depth at 24. PNG allows only depths 1, 2, 4, 8 and 16 and a header
        // length of 13.
        QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunks(5, 4);
        row("png depth 3", FIF_PNG, patched(png, 24, QByteArray(1, '\x03')), D);
        row("png header of 12 bytes", FIF_PNG, patched(png, 8, bigBytes(12, 4)), D);
        row("png 100000 x 100000", FIF_PNG, patched(png, 16, bigBytes(100000, 4) + bigBytes(100000, 4)), S,
            QSize(100000, 100000));
        const QByteArray mng = mngFile(20, 12);
        // The header's frame width at 16 changes, and the verdict keeps the embedded picture's 20
        // x 12.
        row("mng frame larger than its picture", FIF_MNG, patched(mng, 16, bigBytes(60000, 4)), S, QSize(20, 12));
        row("mng chunk past the end", FIF_MNG, patched(mng, 48, bigBytes(0x10000, 4)), D);
        // The header's width of 21 disagrees with its 20-wide JPEG.
        row("jng header another size than its jpeg", FIF_JNG, patched(jngFile(20, 12), 16, bigBytes(21, 4)), D);

        const QByteArray tiff = written(FIT_BITMAP, 9, 7, 24, FIF_TIFF, TIFF_NONE);
        // Set to the file size, the directory offset points just past the end; set to 2, it points
        // inside the 8-byte header.
        row("tiff directory past the end", FIF_TIFF, patched(tiff, 4, littleBytes(uint32_t(tiff.size()), 4)), D);
        row("tiff directory in the header", FIF_TIFF, patched(tiff, 4, littleBytes(2, 4)), D);
        // Separate planes are refused for 1-bit samples and accepted for 8-bit ones; 3 is no
        // defined configuration.
        row("tiff 1-bit in separate planes", FIF_TIFF, tiffWithPlanar(written(FIT_BITMAP, 17, 7, 1, FIF_TIFF, TIFF_NONE), 2), D);
        row("tiff 8-bit in separate planes", FIF_TIFF, tiffWithPlanar(written(FIT_BITMAP, 9, 7, 24, FIF_TIFF, TIFF_NONE), 2), S,
            QSize(9, 7));
        row("tiff planar configuration 3", FIF_TIFF, tiffWithPlanar(tiff, 3), D);
        const QByteArray jxr = jxrContainer(9, 7);
        row("jxr", FIF_JXR, jxr, S, QSize(9, 7));
        row("jxr directory past the end", FIF_JXR, patched(jxr, 4, littleBytes(uint32_t(jxr.size()), 4)), D);
        // The directory is at 8 with a 2-byte count and 12-byte entries: 8 + 2 + 3 × 12 + 8 is the
        // fourth entry's value field, and 8 + 2 + 12 the second entry's tag.
        row("jxr picture past the end", FIF_JXR, patched(jxr, 8 + 2 + 3 * 12 + 8, littleBytes(100, 4)), D);
        row("jxr without height", FIF_JXR, patched(jxr, 8 + 2 + 12, littleBytes(0xBC90, 2)), D);

        // The size line gives height then width, so "-Y 30 +X 40" is 40 x 30; only the -Y +X
        // orientation is accepted.
        row("hdr", FIF_HDR, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30 +X 40\n", S, QSize(40, 30));
        row("hdr turned", FIF_HDR, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+Y 30 +X 40\n", D);
        row("hdr without size", FIF_HDR, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", D);
        // A header without a FORMAT line is still sized.
        row("hdr 40000 x 30000", FIF_HDR, "#?RADIANCE\n\n-Y 30000 +X 40000\n", S, QSize(40000, 30000));
        // A PGM's largest value must lie between 1 and 65535.
        row("pgm largest value 0", FIF_PGMRAW, "P5 10 10 0\n", D);
        row("pgm largest value 70000", FIF_PGMRAW, "P5 10 10 70000\n", D);
        row("ppm 40000 x 40000", FIF_PPMRAW, "P6 40000 40000 255\n", S, QSize(40000, 40000));
        row("ppm without height", FIF_PPM, "P3 10", D);
        // A PFM's scale must be nonzero; a negative one marks little-endian samples.
        row("pfm scale 0", FIF_PFM, "PF\n4 4\n0.0\n", D);
        row("pfm little-endian", FIF_PFM, "PF\n4 3\n-1.0\n", S, QSize(4, 3));
        // The WBMP type must be 0, and a size is a variable-length integer, refused when it runs
        // over six bytes.
        row("wbmp type 1", FIF_WBMP, QByteArray("\x01\x00\x10\x10", 4), D);
        row("wbmp width of 6 bytes", FIF_WBMP, QByteArray("\x00\x00\x81\x81\x81\x81\x81\x01\x10", 9), D);
        row("wbmp 16 x 300", FIF_WBMP, QByteArray("\x00\x00\x10\x82\x2c", 5), S, QSize(16, 300));
        // A DDS has its header size at 4 and its width at 16.
        row("dds header of 100 bytes", FIF_DDS, patched(ddsFile(8, 8, true), 4, littleBytes(100, 4)), D);
        row("dds 70000 wide", FIF_DDS, patched(ddsFile(8, 8, true), 16, littleBytes(70000, 4)), S, QSize(70000, 8));
        row("koala short", FIF_KOALA, koalaFile().left(5000), D);
        row("pcd short", FIF_PCD, pcdFile().left(0x30000), D);
        row("cut 60000 wide", FIF_CUT, patched(cutFile(4, 4), 0, littleBytes(60000, 2)), S, QSize(60000, 4));
    }
    void hostileFields() {
        QFETCH(int, fif);
        QFETCH(QByteArray, bytes);
        QFETCH(HeaderFacts::Verdict, verdict);
        QFETCH(QSize, size);
        // The memory verdict must match the row, and the file form must give the same text.
        const HeaderFacts facts = probe(fif, bytes);
        QCOMPARE(facts.verdict, verdict);
        if (verdict == HeaderFacts::Sized) QCOMPARE(QSize(int(facts.width), int(facts.height)), size);
        QCOMPARE(writtenVerdict(fif, bytes), factsText(facts));
    }

    // A file that reads short of the length it was opened with (cut since, or a
    // read error) is judged by the bytes it has; one that reads nothing at all
    // (here a folder) is an empty file.
    void shortReadsEndTheFile_data() { validFilesAreSizedAsFreeImageLoadsThem_data(); }
    void shortReadsEndTheFile() {
        QFETCH(int, fif);
        QFETCH(QByteArray, bytes);
        // Half the bytes are written but the full length is claimed, so reads past the half come
        // back short. The verdict must still equal what the half gets in memory.
        const QByteArray half = bytes.left(bytes.size() / 2);
        QTemporaryFile file;
        QVERIFY(file.open() && file.write(half) == half.size() && file.flush());
        QCOMPARE(fileVerdict(fif, file.handle(), bytes.size()), factsText(probe(fif, half)));
        // Reading a directory descriptor fails at once, like a file that yields nothing. Every
        // format, unprobed ones included, must then be Damaged, as an empty prefix is. O_CLOEXEC
        // keeps the descriptor out of any child process.
        const int fd = ::open(QFile::encodeName(env.dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(fileVerdict(fif, fd, bytes.size()), QByteArray("Damaged"));
        ::close(fd);
    }

    // A TIFF's first directory lies where its header says: near the end of a
    // small file, or in a sparse file beyond 2 GiB (beyond 4 GiB for a big
    // TIFF), which only the file form reads. Either way the verdict is the one
    // the small file gets in memory.
    void directoryFarIntoTheFile_data() {
        QTest::addColumn<bool>("big");
        QTest::addColumn<qint64>("directoryAt");
        QTest::addColumn<int>("cut");  // bytes of the directory the file lacks
        QTest::addColumn<QByteArray>("verdict");
        const qint64 twoGiB = qint64(1) << 31, fourGiB = qint64(1) << 32;
        for (bool big : {false, true}) {
            const QByteArray kind = big ? "big tiff, " : "tiff, ";
            // 4096 bytes past 2 GiB, or past 4 GiB for BigTIFF, which only BigTIFF's 8-byte offset
            // reaches; the classic 4-byte offset still holds 2 GiB + 4096.
            const qint64 beyond = (big ? fourGiB : twoGiB) + 4096;
            // The test slot turns a directoryAt of 0 into nearTheEnd, the directory's own offset
            // in the small file.
            QTest::newRow(kind + "directory near the end") << big << qint64(0) << 0 << QByteArray("Sized 640 x 480");
            QTest::newRow(kind + "directory far into the file") << big << beyond << 0 << QByteArray("Sized 640 x 480");
            // A cut of 20 drops the next-directory offset and part of the last entries.
            QTest::newRow(kind + "directory cut, near the end") << big << qint64(0) << 20 << QByteArray("Damaged");
            QTest::newRow(kind + "directory cut, far into the file") << big << beyond << 20 << QByteArray("Damaged");
        }
    }
    void directoryFarIntoTheFile() {
        QFETCH(bool, big);
        QFETCH(qint64, directoryAt);
        QFETCH(int, cut);
        QFETCH(QByteArray, verdict);
        const QByteArray directory = tiffDirectory(big, 640, 480);
        const QByteArray small = tiffFile(big, 640, 480);
        // For 640 x 480 this is 307208 in classic TIFF and 307216 in BigTIFF, the offset tiffFile
        // writes.
        const qint64 nearTheEnd = small.size() - directory.size();
        // The memory form of the small file settles the expected verdict before any file is
        // written.
        QCOMPARE(factsText(probe(FIF_TIFF, small.left(small.size() - cut))), verdict);
        if (directoryAt == 0) directoryAt = nearTheEnd;
        // The same header pointing further, the same directory there, the strip between unwritten.
        const int pointer = big ? 8 : 4;
        // Only the first 2 × pointer bytes are kept: the header and its offset, rewritten to
        // directoryAt. The strip is never written, so the file holds zeros or a hole between the
        // header and the directory.
        const QByteArray header = patched(small.left(2 * pointer), pointer, littleBytes(uint64_t(directoryAt), pointer));
        QFile file(env.path("far.tif"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Seeking past the end and writing there makes the file sparse, so a gap of over 2 GiB
        // takes no disk.
        QVERIFY(file.write(header) == header.size() && file.seek(directoryAt));
        QVERIFY(file.write(directory.left(directory.size() - cut)) == directory.size() - cut);
        file.close();
        QCOMPARE(fileVerdict(FIF_TIFF, file.fileName()), verdict);
        file.remove();
    }

    // A picture in a file larger than the decoder's whole address space (a TIFF
    // FreeImage wrote, lengthened sparsely, taking no disk): the probe reads what
    // it needs, and the decoder program loads the picture.
    void fileLargerThanTheDecodersAddressSpace() {
        env.reset();
        const QByteArray tiff = written(FIT_BITMAP, 640, 480, 24, FIF_TIFF, TIFF_NONE);
        QFile file(env.path("long.tif"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(tiff) == tiff.size() && file.flush());
        // Lengthening to 2200000000 bytes, above 2^31 = 2147483648, adds a hole after the TIFF;
        // the TIFF's own directory and strip stay at the start.
        QCOMPARE(ftruncate(file.handle(), off_t(2200000000)), 0);
        file.close();
        QCOMPARE(fileVerdict(FIF_TIFF, file.fileName()), QByteArray("Sized 640 x 480"));
        {
            // The block ends doc's lifetime before the warnings check and the file's removal; the
            // failure message lists the warnings env collected.
            ZELFIFIMG doc(file.fileName());
            QVERIFY2(doc.getBitmap(), qPrintable(env.warnings.join(" | ")));
            QCOMPARE(doc.getFileFormat(), int(FIF_TIFF));
            QCOMPARE(QSize(int(FreeImage_GetWidth(doc.getBitmap())), int(FreeImage_GetHeight(doc.getBitmap()))),
                     QSize(640, 480));
        }
        // The long file must load without any warning.
        QVERIFY(env.warnings.isEmpty());
        file.remove();
    }

    // Files that crashed, froze or swelled the program: each is refused with a
    // warning, the memory stays small, and the program loads the next picture.
    void hostileFilesThroughTheProgram_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        // Each row carries the name the program sees, whose extension can decide the format.
        for (const HostileFile& file : programHostileFiles() + pixelDataHostileFiles())
            QTest::newRow(file.label) << file.name << file.bytes;
        // 58 MB of array headers, which a probe following each into the next
        // would take as deep as they go.
        QTest::newRow("bmp in 4 million nested arrays")
            << "arrays.bmp" << inBitmapArrays(written(FIT_BITMAP, 7, 5, 8, FIF_BMP), 4200000);
    }
    void hostileFilesThroughTheProgram() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        // A reset env and a fresh viewer for each row, so one row's warnings or picture do not
        // carry into the next.
        env.reset();
        ImageViewer viewer;
        QFile file(env.path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const int fif = formatOf(bytes, name);
        // Before the program reads the file, the file form and memory form must agree on the same
        // bytes.
        QCOMPARE(fileVerdict(fif, file.fileName()), factsText(probe(fif, bytes)));
        // Resident size before loading; the peak is then reset so that VmHWM afterwards is this
        // load's high-water mark, and growth is the difference in KiB.
        const qint64 before = statusKiB("VmRSS:");
        resetPeakResident();
        QVERIFY(!viewer.loadFile(file.fileName()));
        const qint64 growth = statusKiB("VmHWM:") - before;
        const QString unable = QStringLiteral("Unable to load %1.").arg(name);
        // Exactly one warning is allowed: the per-file "Unable to load" or the size-limit one.
        QVERIFY2(env.warnings.size() == 1 && (env.warnings.first() == unable || env.warnings.first() == tooLarge),
                 qPrintable(env.warnings.join(" | ")));
        // 64 × 1024 KiB is 64 MiB.
        QVERIFY2(growth < 64 * 1024, qPrintable(peakNote(growth)));
        // A decoder process, where the window starts one, stays small too (a forked
        // child counts this process's pages until it starts its program, so the
        // sanitizer's shadow memory would be counted as the decoder's).
#ifndef VELARIN_SANITIZED
        QVERIFY2(largestChildKiB() < 512 * 1024, qPrintable(peakNote(largestChildKiB())));
#endif
        // After the refusal the viewer holds no picture, or one without a bitmap.
        QVERIFY(!viewer.inputImage() || !viewer.inputImage()->getBitmap());
        // A valid 8 x 8 PNG loading next shows the program still works after the hostile file.
        QVERIFY(viewer.loadFile(testkit::writeGradient(env.path("next.png"), 8, 8)));
    }
};

int main(int argc, char** argv) {
    // The application object exists before the test object, and qExec runs the slots with the
    // command-line arguments.
    QApplication app(argc, argv);
    TestHeaderProbe test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_headerprobe.moc"
