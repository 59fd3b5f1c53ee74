/*
 * Fills a two-column tree for one picture: a Size group and a File Details group first, then one
 * group per metadata model in the order of a fixed table. Each showImage call clears the tree
 * before adding anything, so only the latest picture's rows remain, and a null picture leaves the
 * tree empty. Metadata models with no tags add no group.
 */
#include "zelimagedetailswidget.h"

#include <QStringList>
#include <QTreeWidgetItem>

#include "zelfifimg.h"

namespace {
// One metadata model and the group title it is shown under.
struct MetadataGroup {
    FREE_IMAGE_MDMODEL model;
    const char* title;
};
// Metadata models in the order shown; the comments model is not listed.
constexpr MetadataGroup metadataGroups[] = {
    {FIMD_EXIF_MAIN, "Exif-TIFF metadata"},
    {FIMD_EXIF_EXIF, "Exif-specific metadata"},
    {FIMD_EXIF_GPS, "Exif GPS metadata"},
    {FIMD_EXIF_MAKERNOTE, "Exif maker note metadata"},
    {FIMD_EXIF_INTEROP, "Exif interoperability metadata"},
    {FIMD_IPTC, "IPTC/NAA metadata"},
    {FIMD_XMP, "Abobe XMP metadata"},
    {FIMD_GEOTIFF, "GeoTIFF metadata"},
    {FIMD_ANIMATION, "Animation metadata"},
    {FIMD_CUSTOM, "Custom metadata"},
};

QTreeWidgetItem* addGroup(QTreeWidget* tree, const QString& title) {
    auto* group = new QTreeWidgetItem(tree, QStringList{title});
    // Groups are expanded as they are made, so every row is in view without a click.
    group->setExpanded(true);
    return group;
}

void addRow(QTreeWidgetItem* group, const QString& name, const QString& value) {
    new QTreeWidgetItem(group, QStringList{name, value});
}
}  // namespace

ZELImageDetailsWidget::ZELImageDetailsWidget(QWidget* parent) : QTreeWidget(parent) {
    setAutoFillBackground(true);
    setColumnCount(2);
    setHeaderLabels({tr("Parameter"), tr("Value")});
}

void ZELImageDetailsWidget::showImage(ZELFIFIMG* image) {
    // Clearing comes first, so a null image leaves an empty tree rather than the rows of the
    // previous picture.
    clear();
    if (!image) return;
    fillSizeAndFileDetails(image);
    for (const MetadataGroup& group : metadataGroups)
        addMetadataGroup(image, group.model, QString::fromLatin1(group.title));
    // Row names in full; long values are what the horizontal scroll bar is for.
    resizeColumnToContents(0);
    setVisible(true);
}

void ZELImageDetailsWidget::fillSizeAndFileDetails(ZELFIFIMG* image) {
    FIBITMAP* bitmap = image->getBitmap();
    // Without a bitmap the size rows read zero while the file rows are still filled.
    const unsigned width = bitmap ? FreeImage_GetWidth(bitmap) : 0;
    const unsigned height = bitmap ? FreeImage_GetHeight(bitmap) : 0;
    const unsigned bpp = bitmap ? FreeImage_GetBPP(bitmap) : 0;
    QTreeWidgetItem* size = addGroup(this, tr("Size"));
    addRow(size, tr("X Pixels"), QString::number(width));
    addRow(size, tr("Y Pixels"), QString::number(height));
    addRow(size, tr("MegaPixels"), image->megapixelText());
    addRow(size, tr("Bits Per Pixel"), QString::number(bpp));

    QTreeWidgetItem* file = addGroup(this, tr("File Details"));
    addRow(file, tr("Folder"), image->canonicalPath());
    addRow(file, tr("Filename"), image->completeBaseName());
    addRow(file, tr("File Extension"), image->suffix());
    // Integer division rounds down to whole kilobytes: 1500 bytes shows as 1 KB, and anything
    // under 1024 bytes shows as 0 KB.
    addRow(file, tr("File Size"), QStringLiteral("%1 KB").arg(image->getFileInfo().size() / 1024));
    addRow(file, tr("File Format"), image->formatName());
    addRow(file, tr("File Descrip"), image->formatDescription());
}

void ZELImageDetailsWidget::addMetadataGroup(ZELFIFIMG* image, int model, const QString& title) {
    const QList<MetadataEntry> entries = image->readMetadata(FREE_IMAGE_MDMODEL(model));
    // An empty model is skipped entirely, so no group heading appears without any rows under it.
    if (entries.isEmpty()) return;
    QTreeWidgetItem* group = addGroup(this, title);
    for (const MetadataEntry& entry : entries) {
        auto* row = new QTreeWidgetItem(group, QStringList{entry.key, entry.value});
        // The tag's description goes on the key column's tooltip, keeping the two columns to key
        // and value.
        row->setToolTip(0, entry.description);
    }
}
