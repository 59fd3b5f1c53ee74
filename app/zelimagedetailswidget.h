#ifndef ZELIMAGEDETAILSWIDGET_H
#define ZELIMAGEDETAILSWIDGET_H

#include <QString>
#include <QTreeWidget>

class ZELFIFIMG;

// Size, file details and every metadata group of the input picture.
class ZELImageDetailsWidget : public QTreeWidget {
    Q_OBJECT

public:
    explicit ZELImageDetailsWidget(QWidget* parent);

    void showImage(ZELFIFIMG* image);

private:
    void fillSizeAndFileDetails(ZELFIFIMG* image);
    void addMetadataGroup(ZELFIFIMG* image, int model, const QString& title);
};

#endif  // ZELIMAGEDETAILSWIDGET_H
