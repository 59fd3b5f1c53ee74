// The compression panel (its start state and the renders it asks for) and the
// image details tree.
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTreeWidgetItem>
#include <QtTest>

#include <functional>

#include "drcwidget.h"
#include "picturefiles.h"
#include "zelfifimg.h"
#include "zelimagedetailswidget.h"

namespace {
// Column 0 texts of the top-level items, in tree order.
QStringList topLevelTitles(const QTreeWidget& tree) {
    QStringList titles;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) titles << tree.topLevelItem(i)->text(0);
    return titles;
}

// Returns the first top-level item with that title, or null. rows() accepts null and then yields
// an empty list.
QTreeWidgetItem* group(const QTreeWidget& tree, const QString& title) {
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (tree.topLevelItem(i)->text(0) == title) return tree.topLevelItem(i);
    return nullptr;
}

// Name and value of every row of a group.
QList<QStringList> rows(QTreeWidgetItem* item) {
    QList<QStringList> result;
    // The item check ends the loop at once when group() found nothing.
    for (int i = 0; item && i < item->childCount(); ++i)
        result << QStringList{item->child(i)->text(0), item->child(i)->text(1)};
    return result;
}
}  // namespace

using PanelAction = std::function<void(DRCWidget&)>;
// Declaring the std::function type lets it be used as a QTest data column.
Q_DECLARE_METATYPE(PanelAction)

class TestPanels : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    // The panel is put in a shown parent, so that isVisible reports what is actually on screen.
    void panelAtStart() {
        QWidget dock;
        auto* panel = new DRCWidget(&dock);
        dock.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dock));
        QPushButton* button = panel->switchButton();
        QCOMPARE(button->text(), QStringLiteral("&lumivar"));
        QVERIFY(button->isCheckable());
        QVERIFY(!button->isChecked());
        QVERIFY(button->isVisible());
        QVERIFY(!panel->isTonemapOn());
        // slider(1) is the blend slider. While the switch is off it is visible but disabled, with
        // a range of 0 to 100 and a start value of 80.
        QSlider* blend = panel->slider(1);
        QVERIFY(blend->isVisible());
        QVERIFY(!blend->isEnabled());
        QCOMPARE(blend->value(), 80);
        QCOMPARE(blend->minimum(), 0);
        QCOMPARE(blend->maximum(), 100);
        QCOMPARE(panel->blendValue(), 80);
        // slider(0) is hidden at start, holding 50.
        QSlider* details = panel->slider(0);
        QVERIFY(!details->isVisible());
        QCOMPARE(details->value(), 50);
        // Of all the labels and buttons, only the switch button is shown at start.
        for (QLabel* label : panel->findChildren<QLabel*>()) QVERIFY(!label->isVisible());
        for (QPushButton* b : panel->findChildren<QPushButton*>())
            QCOMPARE(b->isVisible(), b == button);
        // The maximum height is pinned to the size hint, so a dock cannot stretch the panel taller
        // than it asks to be.
        QCOMPARE(panel->maximumHeight(), panel->sizeHint().height());
    }

    void parametersAreTheEngineDefaults() {
        DRCWidget panel(nullptr);
        DrcParams defaults;
        // Defaults are filled with VRK_PARAMS_DEFAULT and compared with what the panel holds.
        VrkDRC_DefaultParameters(&defaults, VRK_PARAMS_DEFAULT);
        const DrcParams held = panel.drcParams();
        const int32_t* a = &held.surroundWeight;
        const int32_t* b = &defaults.surroundWeight;
        // Nine int32_t words are read on from surroundWeight, and the fifth word (index 4) is
        // skipped.
        for (int word : {0, 1, 2, 3, 5, 6, 7, 8, 9}) QCOMPARE(a[word], b[word]);
    }

    // Each row gives the start state, an action on the panel, how many sigDrcSlidersChanged
    // signals it must emit, and the switch state afterwards.
    void rendersRequested_data() {
        QTest::addColumn<bool>("startOn");
        QTest::addColumn<PanelAction>("action");
        QTest::addColumn<int>("renders");
        QTest::addColumn<bool>("endsOn");
        QTest::newRow("click the switch on") << false << PanelAction([](DRCWidget& p) { p.switchButton()->click(); })
                                             << 1 << true;
        QTest::newRow("click the switch off") << true << PanelAction([](DRCWidget& p) { p.switchButton()->click(); })
                                              << 1 << false;
        // A change from the program renders with the old state and then with the new one.
        QTest::newRow("program switches on") << false << PanelAction([](DRCWidget& p) { p.setTonemapOnOff(true); })
                                             << 2 << true;
        QTest::newRow("program switches off") << true << PanelAction([](DRCWidget& p) { p.setTonemapOnOff(false); })
                                              << 2 << false;
        // Setting the state the panel already has still asks for one render.
        QTest::newRow("program keeps it off") << false << PanelAction([](DRCWidget& p) { p.setTonemapOnOff(false); })
                                              << 1 << false;
        QTest::newRow("one blend step") << true
                                        << PanelAction([](DRCWidget& p) {
                                               p.slider(1)->triggerAction(QAbstractSlider::SliderSingleStepAdd);
                                           })
                                        << 1 << true;
        QTest::newRow("arrow keys on the blend") << true
                                                 << PanelAction([](DRCWidget& p) {
                                                        // Each arrow key press that changes the value asks
                                                        // for its own render: three presses, three renders.
                                                        QTest::keyClick(p.slider(1), Qt::Key_Left);
                                                        QTest::keyClick(p.slider(1), Qt::Key_Left);
                                                        QTest::keyClick(p.slider(1), Qt::Key_Right);
                                                    })
                                                 << 3 << true;
        QTest::newRow("reset a moved blend") << true
                                             << PanelAction([](DRCWidget& p) {
                                                    // The blocker hides the move to 30, so only the
                                                    // reset's own render is counted.
                                                    QSignalBlocker quiet(&p);
                                                    p.slider(1)->setValue(30);
                                                    quiet.unblock();
                                                    p.slidersReset();
                                                })
                                             << 1 << true;
        QTest::newRow("blend helpers do nothing") << true
                                                  << PanelAction([](DRCWidget& p) {
                                                         // These two calls emit no render, and the switch
                                                         // stays on.
                                                         p.increaseBlend();
                                                         p.decreaseBlend();
                                                     })
                                                  << 0 << true;
    }
    void rendersRequested() {
        QFETCH(bool, startOn);
        QFETCH(PanelAction, action);
        QFETCH(int, renders);
        QFETCH(bool, endsOn);
        QWidget dock;
        auto* panel = new DRCWidget(&dock);
        dock.show();
        // Switching on happens before the spy exists, so that click is not counted.
        if (startOn) panel->switchButton()->click();
        QSignalSpy rendered(panel, &DRCWidget::sigDrcSlidersChanged);
        action(*panel);
        QCOMPARE(rendered.size(), renders);
        QCOMPARE(panel->isTonemapOn(), endsOn);
        // The blend slider is enabled exactly when the switch is on.
        QCOMPARE(panel->slider(1)->isEnabled(), endsOn);
    }

    void blendFollowsTheSlider() {
        DRCWidget panel(nullptr);
        // The blend value is kept across turning the switch off: it still reads 37.
        panel.setTonemapOnOff(true);
        panel.slider(1)->setValue(37);
        QCOMPARE(panel.blendValue(), 37);
        panel.setTonemapOnOff(false);
        QCOMPARE(panel.blendValue(), 37);
    }

    void detailsOfALoadedPicture() {
        QVERIFY(dir.isValid());
        // Two dots in the name show that only the last one splits off the extension: Filename is
        // "harbour.view" and File Extension is "png".
        const QString file = dir.filePath("harbour.view.png");
        QVERIFY(writeFlatPicture(file, 5, 4, FIF_PNG));
        ZELFIFIMG doc(file);
        QVERIFY(doc.getBitmap());
        ZELImageDetailsWidget tree(nullptr);
        QCOMPARE(tree.columnCount(), 2);
        QCOMPARE(tree.headerItem()->text(0), QStringLiteral("Parameter"));
        QCOMPARE(tree.headerItem()->text(1), QStringLiteral("Value"));
        tree.showImage(&doc);
        QCOMPARE(topLevelTitles(tree), (QStringList{"Size", "File Details"}));
        QVERIFY(group(tree, "Size")->isExpanded());
        QVERIFY(group(tree, "File Details")->isExpanded());
        // 5 x 4 = 20 pixels rounds to 0.00 megapixels.
        QCOMPARE(rows(group(tree, "Size")), (QList<QStringList>{{"X Pixels", "5"},
                                                                {"Y Pixels", "4"},
                                                                {"MegaPixels", "0.00"},
                                                                {"Bits Per Pixel", "32"}}));
        const QFileInfo info(file);
        QCOMPARE(rows(group(tree, "File Details")),
                 (QList<QStringList>{{"Folder", info.canonicalPath()},
                                     {"Filename", "harbour.view"},
                                     {"File Extension", "png"},
                                     {"File Size", QStringLiteral("%1 KB").arg(info.size() / 1024)},
                                     {"File Format", "PNG"},
                                     {"File Descrip", doc.formatDescription()}}));
        // Shown again, the tree is rebuilt, not extended.
        tree.showImage(&doc);
        // Showing the same picture again must replace the groups, not add a second set.
        QCOMPARE(tree.topLevelItemCount(), 2);
    }

    void detailsOfAPastedPicture() {
        ZELFIFIMG doc(QImage(40, 30, QImage::Format_RGB32));
        ZELImageDetailsWidget tree(nullptr);
        tree.showImage(&doc);
        // A picture made in memory has no file: Filename reads "Image", File Size "0 KB", and the
        // other rows are empty.
        QCOMPARE(rows(group(tree, "File Details")), (QList<QStringList>{{"Folder", ""},
                                                                        {"Filename", "Image"},
                                                                        {"File Extension", ""},
                                                                        {"File Size", "0 KB"},
                                                                        {"File Format", ""},
                                                                        {"File Descrip", ""}}));
    }

    void floatInputShows96Bits() {
        const QString file = dir.filePath("sky.hdr");
        QVERIFY(savePicture(makePicture(FIT_RGBF, 4, 4, 96, [](int x, int, void* p) {
                                static_cast<FIRGBF*>(p)->red = float(x);
                            }),
                            file, FIF_HDR));
        ZELFIFIMG doc(file);
        QVERIFY(doc.getBitmap());
        ZELImageDetailsWidget tree(nullptr);
        tree.showImage(&doc);
        // Three 32-bit float channels per pixel give 96 bits per pixel.
        QCOMPARE(rows(group(tree, "Size")).at(3), (QStringList{"Bits Per Pixel", "96"}));
    }

    void metadataGroupsInModelOrder() {
        ZELFIFIMG doc(QImage(8, 8, QImage::Format_RGB32));
        QVERIFY(FreeImage_SetMetadataKeyValue(FIMD_CUSTOM, doc.getBitmap(), "Lens", "35 mm"));
        QVERIFY(FreeImage_SetMetadataKeyValue(FIMD_CUSTOM, doc.getBitmap(), "Filter", "none"));
        QVERIFY(FreeImage_SetMetadataKeyValue(FIMD_IPTC, doc.getBitmap(), "Caption", "Harbour"));
        QVERIFY(FreeImage_SetMetadataKeyValue(FIMD_COMMENTS, doc.getBitmap(), "Comment", "not listed"));
        ZELImageDetailsWidget tree(nullptr);
        tree.showImage(&doc);
        // IPTC comes before Custom although the custom keys were set first, so groups follow the
        // model's order, not the order of insertion. The comments entry gets no group.
        QCOMPARE(topLevelTitles(tree), (QStringList{"Size", "File Details", "IPTC/NAA metadata", "Custom metadata"}));
        QTreeWidgetItem* custom = group(tree, "Custom metadata");
        QVERIFY(custom->isExpanded());
        QCOMPARE(custom->childCount(), 2);
        QStringList keys = {custom->child(0)->text(0), custom->child(1)->text(0)};
        // Sorting the keys first means their order within the group does not affect the check.
        keys.sort();
        QCOMPARE(keys, (QStringList{"Filter", "Lens"}));
        QCOMPARE(rows(group(tree, "IPTC/NAA metadata")), (QList<QStringList>{{"Caption", "Harbour"}}));
        QCOMPARE(group(tree, "IPTC/NAA metadata")->child(0)->toolTip(0), QStringLiteral("?"));
    }
};

VELARIN_TEST_MAIN(TestPanels)
#include "tst_panels.moc"
