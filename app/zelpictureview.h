#ifndef ZELPICTUREVIEW_H
#define ZELPICTUREVIEW_H

#include <QImage>
#include <QScrollArea>

#include <vector>

class QPainter;

// The central picture of the main window: a scroll area whose widget is as large as
// the picture at the zoom factor but holds no picture of that size. Its paint draws
// only the exposed part, sampled from the picture (bilinear when enlarging) or from a
// pyramid of halvings (area averaging when shrinking), through a viewport-sized buffer.
// The bytes it holds never grow with the zoom: the pyramid is at most a third of the
// picture, the rest is about one viewport.
class ZELPictureView : public QScrollArea {
    Q_OBJECT

public:
    explicit ZELPictureView(QWidget* parent = nullptr);

    // The picture shown. It may wrap memory the view does not own (the output
    // document's pixels): the caller calls setPicture again after changing that memory
    // and clears the picture before freeing it. Pictures in other
    // formats than QImage::Format_RGB32 are converted into a copy the view owns.
    void setPicture(const QImage& picture);
    // The empty ground shown while no picture is open, held as setPicture holds a picture.
    // Its paint is not the first paint of a picture.
    void setGround(const QImage& ground);
    const QImage& picture() const { return shown; }

    // The bytes the view allocated for drawing (pyramid, buffers), not the picture.
    qsizetype heldBytes() const;

signals:
    // The scroll area changed size before a picture was on screen (painted, and the
    // event loop run since): the window is still getting its real size. The ground,
    // once painted, keeps its zoom.
    void sigResizedBeforeShown();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class PictureCanvas;
    void showPicture(const QImage& picture, bool isGround);
    void paintExposed(QPainter& painter, const QRect& exposed);
    // Tile and target in device pixels.
    void drawTile(const QRect& tile, QSize target);
    const QImage& levelFor(QSizeF sourcePerTarget, int& level);
    const QImage* pyramidLevel(int k);
    bool tileBufferFor(QSize wanted);

    // Rows of the buffer drawn through when a viewport's is refused.
    static constexpr int StripRows = 16;

    QImage shown;
    // pyramid[k - 1] is level k, valid where bit k of builtLevels is set.
    std::vector<QImage> pyramid;
    unsigned builtLevels = 0;
    // Levels refused for the picture shown.
    unsigned refusedLevels = 0;
    QImage tileBuffer;
    // The buffer's size wanted, whether it got it or a strip or nothing.
    QSize tileWanted;
    std::vector<float> filteredRows;
    bool ground = false;
    bool painted = false;
    bool groundPainted = false;
};

#endif  // ZELPICTUREVIEW_H
