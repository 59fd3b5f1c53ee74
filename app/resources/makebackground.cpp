// Draws the picture shown while no image is open and writes it as a small GIF.
// Build and run by hand when the picture changes:
//   g++ -std=c++17 -fPIC makebackground.cpp $(pkg-config --cflags --libs Qt6Gui) -lfreeimage -o /tmp/makebackground
//   QT_QPA_PLATFORM=offscreen /tmp/makebackground background.gif
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <FreeImage.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: makebackground output.gif\n");
        return 2;
    }
    const int width = 1932, height = 1438;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(28, 32, 40));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    // Three ridges, far and bright to near and dark: one scene at three exposures.
    const QColor ridges[3] = {QColor(120, 128, 140), QColor(84, 90, 102), QColor(44, 48, 56)};
    const int bases[3] = {1010, 1180, 1340};
    for (int i = 0; i < 3; ++i) {
        QPainterPath ridge;
        const int base = bases[i];
        ridge.moveTo(0, height);
        ridge.lineTo(0, base - 120 + 40 * i);
        ridge.cubicTo(width * 0.3, base - 260 + 90 * i, width * 0.6, base + 20, width, base - 160);
        ridge.lineTo(width, height);
        painter.fillPath(ridge, ridges[i]);
    }
    painter.setPen(QColor(235, 238, 242));
    QFont title(QStringLiteral("DejaVu Sans"), 96, QFont::Bold);
    painter.setFont(title);
    painter.drawText(QRect(0, 360, width, 180), Qt::AlignCenter, QStringLiteral("velarin"));
    QFont hint(QStringLiteral("DejaVu Sans"), 30);
    painter.setFont(hint);
    painter.drawText(QRect(0, 560, width, 80), Qt::AlignCenter,
                     QStringLiteral("Open a picture with Ctrl+O, or drop one here"));
    painter.end();

    // FreeImage keeps rows bottom-up; GIF wants a palette, so quantise to a few colours.
    FIBITMAP* full = FreeImage_Allocate(width, height, 24);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(full, height - 1 - y);
        const QRgb* source = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            row[3 * x + FI_RGBA_RED] = BYTE(qRed(source[x]));
            row[3 * x + FI_RGBA_GREEN] = BYTE(qGreen(source[x]));
            row[3 * x + FI_RGBA_BLUE] = BYTE(qBlue(source[x]));
        }
    }
    FIBITMAP* palette = FreeImage_ColorQuantizeEx(full, FIQ_WUQUANT, 16, 0, nullptr);
    const bool saved = palette && FreeImage_Save(FIF_GIF, palette, argv[1], 0);
    FreeImage_Unload(palette);
    FreeImage_Unload(full);
    if (!saved) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
