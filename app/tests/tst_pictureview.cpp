// The picture view on its own: what it paints at a zoom against Qt's smooth scaling of
// the whole picture, and the bytes it holds at different zooms.
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QScrollBar>
#include <QtTest>

#include <cmath>

#include "messages.h"
#include "picturememory.h"
#include "zelpictureview.h"

namespace {
// Smooth waves in red and green (periods from 80 pixels up, times `stretch`), a
// one-pixel checker in blue: shrinking it without averaging shows stripes of 20 or 230
// instead of about 125.
QImage testPicture(int width, int height, double stretch = 1.0) {
    QImage picture(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double u = x / stretch, v = y / stretch;
            picture.setPixel(x, y,
                             qRgb(int(128 + 100 * std::sin(u / 13.0 + v / 29.0)),
                                  int(128 + 100 * std::cos(v / 17.0) * std::sin(u / 37.0)),
                                  (x + y) % 2 ? 230 : 20));
        }
    return picture;
}

struct Difference {
    int largest = 0;
    double mean = 0;
};

Difference compare(const QImage& painted, const QImage& reference) {
    Difference d;
    qint64 sum = 0;
    for (int y = 0; y < painted.height(); ++y)
        for (int x = 0; x < painted.width(); ++x) {
            const QRgb a = painted.pixel(x, y);
            const QRgb b = reference.pixel(x, y);
            for (int c : {qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b)}) {
                d.largest = std::max(d.largest, std::abs(c));
                sum += std::abs(c);
            }
        }
    d.mean = double(sum) / (3.0 * painted.width() * painted.height());
    return d;
}

QSize zoomed(const QImage& picture, double scale) { return scale * picture.size(); }

// What the view paints of a part of its widget, in the screen's pixels, against the
// whole picture scaled smoothly to the widget's size in those pixels.
Difference paintedAgainstReference(ZELPictureView& view, const QImage& picture, const QRect& part) {
    QWidget* canvas = view.widget();
    const qreal ratio = canvas->devicePixelRatioF();
    const QImage reference = picture.scaled(canvas->size() * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage painted = canvas->grab(part).toImage();
    const QRect device(part.topLeft() * ratio, part.size() * ratio);
    if (painted.size() != device.size()) return {255, 255};
    return compare(painted, reference.copy(device));
}
}  // namespace

Q_DECLARE_METATYPE(PictureRefusal)

class TestPictureView : public QObject {
    Q_OBJECT

private slots:
    // Regions at the corners (where the edge pixels are held) and inside, painted at
    // each zoom, against QImage's smooth scaling of the whole picture to the same size.
    // Enlarging, both are bilinear at the pixel centres, but Qt truncates twice in 8-bit
    // fixed point (about one level darker on average, up to 3 on the checker's steps of
    // 210). Shrinking, Qt averages exactly over each pixel's footprint, the view over
    // whole blocks of its pyramid, which widens the footprint by part of a block: a few
    // levels on the waves; and where Qt's 3 x 3 box at 0.33 keeps a 113/137 pattern of
    // the checker, 2 x 2 blocks give 125 everywhere (up to 12).
    // Without any averaging the checker would differ by about 100. Below 0.17 the waves
    // are stretched, so that they stay several target pixels long: shorter ones are
    // where any two averaging filters of different widths disagree.
    void paintsThePictureAsSmoothScaling_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("stretch");
        QTest::addColumn<int>("largest");
        QTest::addColumn<double>("mean");
        QTest::newRow("0.06") << 0.06 << 4.0 << 4 << 1.0;
        QTest::newRow("0.1") << 0.1 << 4.0 << 4 << 1.0;
        QTest::newRow("fit of a large picture") << 0.17 << 1.0 << 5 << 1.0;
        QTest::newRow("0.33") << 0.33 << 1.0 << 12 << 1.5;
        QTest::newRow("0.5") << 0.5 << 1.0 << 2 << 1.0;
        QTest::newRow("0.8") << 0.8 << 1.0 << 2 << 1.0;
        QTest::newRow("1") << 1.0 << 1.0 << 0 << 0.0;
        QTest::newRow("1.25") << 1.25 << 1.0 << 3 << 1.0;
        QTest::newRow("3.05") << 3.0517578125 << 1.0 << 3 << 1.0;
    }
    void paintsThePictureAsSmoothScaling() {
        QFETCH(double, scale);
        QFETCH(double, stretch);
        QFETCH(int, largest);
        QFETCH(double, mean);
        // The scale is the one in the screen's pixels; a ratio of two gets a picture of
        // even sides, so that 1 is still the picture's own pixels.
        const qreal ratio = qApp->devicePixelRatio();
        const QImage picture = ratio == 1 ? testPicture(1203, 901, stretch) : testPicture(1204, 902, stretch);
        ZELPictureView view;
        view.resize(500, 400);
        view.setPicture(picture);
        view.widget()->resize(zoomed(picture, scale / ratio));
        const QSize size = view.widget()->size();
        const QSize part(std::min(64, size.width()), std::min(48, size.height()));
        const QList<QRect> regions = {
            QRect(QPoint(0, 0), part),
            QRect(QPoint(std::min(size.width() / 2 - 17, size.width() - part.width()),
                         std::min(size.height() / 3 - 5, size.height() - part.height())),
                  part),
            QRect(QPoint(size.width() - part.width(), size.height() - part.height()), part),
        };
        for (const QRect& region : regions) {
            const Difference d = paintedAgainstReference(view, picture, region);
            QVERIFY2(d.largest <= largest && d.mean <= mean,
                     qPrintable(QStringLiteral("at (%1, %2): largest %3, mean %4")
                                    .arg(region.x())
                                    .arg(region.y())
                                    .arg(d.largest)
                                    .arg(d.mean)));
        }
    }

    // A part larger than the viewport is painted piece by piece, seamlessly (the
    // tolerance of enlarging above).
    void largePartsArePaintedWhole() {
        const QImage picture = testPicture(301, 203);
        ZELPictureView view;
        view.resize(120, 90);
        view.setPicture(picture);
        view.widget()->resize(zoomed(picture, 1.5625 / qApp->devicePixelRatio()));
        const Difference d = paintedAgainstReference(view, picture, view.widget()->rect());
        QVERIFY2(d.largest <= 3 && d.mean <= 1.0, qPrintable(QString::number(d.largest)));
    }

    // On a screen of two device pixels per pixel the view paints every device pixel,
    // as a picture scaled to twice the widget's size: the comparisons above in a run of
    // this program at that ratio.
    void paintsTheScreensPixels() {
        if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) QSKIP("this run is the one at a ratio of two");
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_SCALE_FACTOR", "2");
        run.setProcessEnvironment(environment);
        run.start(QCoreApplication::applicationFilePath(),
                  {"paintsThePictureAsSmoothScaling", "largePartsArePaintedWhole"});
        QVERIFY(run.waitForFinished(120000));
        const QByteArray output = run.readAllStandardOutput();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestPictureView::paintsThePictureAsSmoothScaling(3.05)"),
                 output.constData());
    }

    // The view holds the same bytes at every zoom, well under the picture's own size;
    // a picture scaled whole would need 9.3 times the picture at 3.05.
    void heldBytesDoNotGrowWithTheZoom() {
        const QImage picture = testPicture(1600, 1200);
        ZELPictureView view;
        view.resize(400, 300);
        view.setPicture(picture);
        qsizetype held = -1;
        for (double scale : {0.33, 1.0, 3.0517578125}) {
            view.widget()->resize(zoomed(picture, scale));
            view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->maximum() / 2);
            view.viewport()->grab();
            if (held < 0) held = view.heldBytes();
            QCOMPARE(view.heldBytes(), held);
        }
        QVERIFY(held > 0);
        QVERIFY2(held < picture.sizeInBytes() / 2, qPrintable(QString::number(held)));
    }

    // Under a limit on address space the view's own buffers may be refused. It then
    // draws from what it has: from a larger level of its pyramid, or through a strip
    // instead of a viewport-sized buffer, the same picture; without any buffer, or
    // without its copy of a picture in another format, the empty ground. The box is
    // shown once, however many paints fail, and again for the next action.
    void shortMemoryIsToldOnceAndTheViewGoesOn_data() {
        QTest::addColumn<PictureRefusal>("refuse");
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<bool>("pictureShown");
        const auto only = [](PictureUse refused, int largerThan = 0) {
            return PictureRefusal([=](PictureUse use, QSize size) {
                return use == refused && size.width() * size.height() > largerThan;
            });
        };
        QTest::newRow("no level of the pyramid") << only(PictureUse::ViewLevel) << QImage::Format_RGB32 << true;
        QTest::newRow("no viewport-sized buffer")
            << only(PictureUse::ViewTile, 500 * 100) << QImage::Format_RGB32 << true;
        QTest::newRow("no buffer at all") << only(PictureUse::ViewTile) << QImage::Format_RGB32 << false;
        QTest::newRow("no copy in the view's format")
            << only(PictureUse::ViewPicture) << QImage::Format_ARGB32 << false;
    }
    void shortMemoryIsToldOnceAndTheViewGoesOn() {
        QFETCH(PictureRefusal, refuse);
        QFETCH(QImage::Format, format);
        QFETCH(bool, pictureShown);
        QStringList told;
        const MessageHandler previous = setMessageHandler([&told](const QString& text) { told << text; });
        setPictureRefusal(refuse);
        const auto restore = qScopeGuard([&previous] {
            setPictureRefusal({});
            setMessageHandler(previous);
        });
        const QImage picture = testPicture(1203, 901).convertToFormat(format);
        ZELPictureView view;
        view.resize(500, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // A new action: what an earlier one was told does not count.
        QTest::keyClick(&view, Qt::Key_Shift);
        view.setPicture(picture);
        view.widget()->resize(zoomed(picture, 0.17 / qApp->devicePixelRatio()));
        for (int paint = 0; paint < 3; ++paint) {
            if (pictureShown) {
                const Difference d = paintedAgainstReference(view, picture, view.widget()->rect());
                QVERIFY2(d.largest <= 5 && d.mean <= 1.0, qPrintable(QString::number(d.largest)));
            } else {
                const QImage painted = view.widget()->grab().toImage();
                QCOMPARE(painted.pixel(painted.width() / 2, painted.height() / 2),
                         view.widget()->palette().base().color().rgb());
            }
            view.viewport()->repaint();
            QCoreApplication::processEvents();
        }
        const QStringList once = {"There is insufficient memory on your platform"};
        QCOMPARE(told, once);

        // The next action, refused again, is told again.
        QTest::keyClick(&view, Qt::Key_Shift);
        view.setPicture(picture);
        view.resize(520, 410);
        view.widget()->grab();
        QCoreApplication::processEvents();
        QCOMPARE(told, once + once);
    }

    // A new picture in the same memory is shown anew, at a zoom that reads the pyramid.
    void changedPixelsAreShown() {
        QImage picture(400, 300, QImage::Format_RGB32);
        picture.fill(qRgb(10, 20, 30));
        ZELPictureView view;
        view.resize(300, 200);
        const QImage wrapped(picture.constBits(), picture.width(), picture.height(), picture.bytesPerLine(),
                             QImage::Format_RGB32);
        view.setPicture(wrapped);
        view.widget()->resize(zoomed(picture, 0.2));
        QCOMPARE(view.widget()->grab().toImage().pixel(10, 10), qRgb(10, 20, 30));
        picture.fill(qRgb(200, 100, 50));
        view.setPicture(wrapped);
        QCOMPARE(view.widget()->grab().toImage().pixel(10, 10), qRgb(200, 100, 50));
        view.setPicture(QImage());
        QVERIFY(view.picture().isNull());
    }
};

QTEST_MAIN(TestPictureView)
#include "tst_pictureview.moc"
