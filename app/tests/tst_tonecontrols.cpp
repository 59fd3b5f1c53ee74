// The rendering sliders and the tone curve: slider scale, tone table values,
// the curve edit through dragged points, and the spline fit.
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QtTest>

#include <cmath>

#include "picturefiles.h"
#include "scenedrag.h"
#include "tonecurvewidget.h"
#include "tonemapwidget.h"

namespace {

// Uses an inclusive absolute tolerance, so each test can choose how tight to be: 1e-6 pins exact
// float results, while 1e-5 or 2e-5 allow for a spline or an exponent that is not exact.
bool near(float a, float b, float tolerance) { return std::fabs(a - b) <= tolerance; }


// A curve widget whose own first scene change has been delivered.
struct SettledCurve {
    // Built with no parent, so the struct owns the widget and the widget is destroyed with it at
    // the end of each test.
    ToneCurveWidget widget{nullptr};
    // Settles in the constructor, so a QSignalSpy made afterwards counts only the changes the test
    // itself causes, not the widget's own start-up change.
    SettledCurve() { settle(); }
    // Returns the widget's table as it stands; the tests read it only after a settle() that
    // follows their edit.
    const float* table() const { return widget.toneTableData(); }
};
}  // namespace

// Each slot builds its own TonemapWidget or ToneCurveWidget, so no slider position, clip level or
// curve edit carries over from one test to the next.
class TestToneControls : public QObject {
    Q_OBJECT

private slots:
    // The scale is logarithmic and symmetric about 1.0: doubling the value adds 2839 positions, so
    // 2.0 maps to 2839, 4.0 to 2 × 2839 = 5678, and 0.5 and 0.25 to the same distances below zero.
    void sliderScale_data() {
        QTest::addColumn<float>("value");
        QTest::addColumn<int>("position");
        QTest::newRow("1.0") << 1.0f << 0;
        QTest::newRow("0.25") << 0.25f << -5678;
        QTest::newRow("4.0") << 4.0f << 5678;
        QTest::newRow("2.0") << 2.0f << 2839;
        QTest::newRow("0.5") << 0.5f << -2839;
    }
    void sliderScale() {
        QFETCH(float, value);
        QFETCH(int, position);
        TonemapWidget sliders(nullptr);
        // All three sliders share the one scale, so each index must give the same position.
        for (int i = 0; i < 3; ++i) QCOMPARE(sliders.toSliderPosition(i, value), position);
    }

    void sliderValues_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<float>("value");
        QTest::newRow("0") << 0 << 1.0f;
        // The way back from the end position gives 3.9997444 rather than 4, and the 1e-6 tolerance
        // holds the conversion to exactly that value.
        QTest::newRow("5678") << 5678 << 3.9997444f;
        QTest::newRow("-5678") << -5678 << 0.250016f;
    }
    void sliderValues() {
        QFETCH(int, position);
        QFETCH(float, value);
        TonemapWidget sliders(nullptr);
        for (int i = 0; i < 3; ++i) {
            sliders.slider(i)->setValue(position);
            QVERIFY2(near(sliders.sliderValue(i), value, 1e-6f), qPrintable(QString::number(sliders.sliderValue(i))));
        }
    }

    void slidersAtStart() {
        TonemapWidget sliders(nullptr);
        const QStringList labels = {"Gamma:", "Brightness:", "Contrast:"};
        for (int i = 0; i < 3; ++i) {
            QSlider* slider = sliders.slider(i);
            // The range ends at ±5678, the positions that sliderScale expects for 0.25 and 4.0.
            QCOMPARE(slider->minimum(), -5678);
            QCOMPARE(slider->maximum(), 5678);
            QCOMPARE(slider->value(), 0);
            QCOMPARE(slider->orientation(), Qt::Horizontal);
            QCOMPARE(slider->focusPolicy(), Qt::StrongFocus);
            bool labelled = false;
            // Any label passes if its text matches and its buddy is this slider, wherever the
            // label sits among the children.
            for (QLabel* label : sliders.findChildren<QLabel*>())
                labelled |= label->text() == labels[i] && label->buddy() == slider;
            QVERIFY2(labelled, qPrintable(labels[i]));
        }
        // A maximum height equal to the hint keeps the slider panel from growing taller in a
        // layout.
        QCOMPARE(sliders.maximumHeight(), sliders.sizeHint().height());
    }

    // Two sliders are moved away from 0 first. After the click, exactly two signals are expected:
    // one for each slider whose value actually moves back, while slider 1, already at 0, adds
    // none.
    void defaultButtonResetsChangedSliders() {
        TonemapWidget sliders(nullptr);
        sliders.slider(0)->setValue(1200);
        sliders.slider(2)->setValue(-300);
        QSignalSpy changed(&sliders, &TonemapWidget::sigToneSlidersChanged);
        QPushButton* button = nullptr;
        // The ampersand is the mnemonic marker, so the match is on the raw text. If several
        // buttons matched, the last one found would be used.
        for (QPushButton* b : sliders.findChildren<QPushButton*>())
            if (b->text() == "&Default") button = b;
        QVERIFY(button);
        button->click();
        QCOMPARE(changed.size(), 2);
        for (int i = 0; i < 3; ++i) QCOMPARE(sliders.slider(i)->value(), 0);
    }

    // triggerAction goes through the slider's own step path, as a key press or a click on the
    // groove would, and each step must give its own signal.
    void eachSliderStepAnnouncesAChange() {
        TonemapWidget sliders(nullptr);
        QSignalSpy changed(&sliders, &TonemapWidget::sigToneSlidersChanged);
        sliders.slider(1)->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        sliders.slider(2)->triggerAction(QAbstractSlider::SliderPageStepSub);
        QCOMPARE(changed.size(), 2);
    }

    void controlPointColumns() {
        ToneCurveWidget curve(nullptr);
        // Only indices 1 to 9 are checked against this table: point 1 sits at column 0, points 2
        // to 9 at 31, 63, …, 255, about 32 apart. Entries 0 and 10 only complete the spacing.
        const int columns[11] = {-32, 0, 31, 63, 95, 127, 159, 191, 223, 255, 286};
        for (int i = 1; i <= 9; ++i) {
            QGraphicsRectItem* point = curve.controlPoint(i);
            QCOMPARE(int(point->x()), columns[i]);
            QVERIFY(point->isVisible());
            QVERIFY(point->flags() & QGraphicsItem::ItemIsMovable);
            QCOMPARE(point->rect(), QRectF(-5, -5, 10, 10));
            // Points 1 to 8 show their number as a tooltip; point 9, at column 255, has none.
            QCOMPARE(point->toolTip(), i <= 8 ? QString::number(i) : QString());
        }
        // The two end points exist but are hidden and cannot be moved.
        for (int i : {0, 10}) {
            QVERIFY(!curve.controlPoint(i)->isVisible());
            QVERIFY(!(curve.controlPoint(i)->flags() & QGraphicsItem::ItemIsMovable));
        }
        QCOMPARE(curve.blackClip(), 0);
        QCOMPARE(curve.whiteClip(), 255);
    }

    void toneTableValues_data() {
        QTest::addColumn<float>("gamma");
        QTest::addColumn<float>("brightness");
        QTest::addColumn<float>("contrast");
        QTest::addColumn<int>("black");
        QTest::addColumn<int>("white");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<float>("expected");
        // The exponent 0.33333 is not exactly 1/3: 0.5019643 against 128 / 255 = 0.5019608.
        QTest::newRow("identity middle") << 1.f << 1.f << 1.f << 0 << 255 << 128 << 128 << 0.5019643f;
        // Each row sets every entry from 'from' to 'to', both included, to one value. For example,
        // with a black clip of 100, entries 0 to 100 are 0. With contrast 4, entries 0 to 13 are 0
        // and 63 to 255 are 1.
        QTest::newRow("identity top") << 1.f << 1.f << 1.f << 0 << 255 << 254 << 255 << 0.9960784f;
        QTest::newRow("black clip 100") << 1.f << 1.f << 1.f << 100 << 255 << 0 << 100 << 0.0f;
        QTest::newRow("white clip 200") << 1.f << 1.f << 1.f << 0 << 200 << 199 << 255 << 0.9950001f;
        QTest::newRow("contrast 4 dark") << 1.f << 1.f << 4.f << 0 << 255 << 0 << 13 << 0.0f;
        QTest::newRow("contrast 4 bright") << 1.f << 1.f << 4.f << 0 << 255 << 63 << 255 << 1.0f;
        QTest::newRow("brightness 4 saturates") << 1.f << 4.f << 1.f << 0 << 255 << 64 << 255 << 1.0f;
    }
    void toneTableValues() {
        QFETCH(float, gamma);
        QFETCH(float, brightness);
        QFETCH(float, contrast);
        QFETCH(int, black);
        QFETCH(int, white);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(float, expected);
        ToneCurveWidget curve(nullptr);
        QSignalSpy changed(&curve, &ToneCurveWidget::sigToneCurveChanged);
        curve.gamma = gamma;
        curve.brightness = brightness;
        curve.contrast = contrast;
        curve.setBlackClip(black);
        curve.setWhiteClip(white);
        curve.computeFromParameters();
        // The spy was made before the two clip setters, so one signal in total means the setters
        // and computeFromParameters together announce a single change.
        QCOMPARE(changed.size(), 1);
        for (int i = from; i <= to; ++i)
            QVERIFY2(near(curve.toneTableData()[i], expected, 1e-6f),
                     qPrintable(QStringLiteral("entry %1: %2").arg(i).arg(curve.toneTableData()[i], 0, 'g', 9)));
    }

    void contrastEdgesAreWhereTheCubeTurns() {
        ToneCurveWidget curve(nullptr);
        curve.contrast = 4.0f;
        curve.computeFromParameters();
        // Entries 14 and 62 lie just inside the flat runs of the "contrast 4" rows, so these
        // checks fix where those runs end.
        QVERIFY(curve.toneTableData()[14] > 0.0f);
        QVERIFY(curve.toneTableData()[62] < 1.0f);
    }

    void identityCurveAndPointsAfterReset() {
        ToneCurveWidget curve(nullptr);
        curve.gamma = 2.0f;
        curve.setBlackClip(30);
        curve.computeFromParameters();
        curve.reset();
        QCOMPARE(curve.gamma, 1.0f);
        QCOMPARE(curve.blackClip(), 0);
        QCOMPARE(curve.whiteClip(), 255);
        // Entry 255 is left out, and the tolerance is 2e-5 rather than 1e-6 because the table is
        // only close to i / 255.
        for (int i = 0; i < 255; ++i) QVERIFY(near(curve.toneTableData()[i], i / 255.0f, 2e-5f));
        for (int i = 1; i <= 9; ++i) {
            // After a reset, each visible point sits on the table at its own column, scaled by
            // 255.
            const int k = int(curve.controlPoint(i)->x());
            QCOMPARE(curve.controlPoint(i)->y(), qreal(255.0f * curve.toneTableData()[k]));
        }
        const QPainterPath path = curve.curve().path();
        // The path has one element per table entry, with x equal to the entry's index, so element
        // 200 is entry 200.
        QCOMPARE(path.elementCount(), 256);
        QCOMPARE(path.elementAt(200).x, 200.0);
        QCOMPARE(path.elementAt(200).y, qreal(255.0f * curve.toneTableData()[200]));
    }

    void clipLevelsKeepTheirLowBits_data() {
        QTest::addColumn<QPointF>("levels");
        QTest::addColumn<int>("black");
        QTest::addColumn<int>("white");
        // Levels are truncated toward zero and then keep only their low 8 bits. For example, 260 &
        // 255 = 4 and 511 & 255 = 255, while 10.7 and 200.9 become 10 and 200.
        QTest::newRow("truncated") << QPointF(10.7, 200.9) << 10 << 200;
        QTest::newRow("low 8 bits") << QPointF(260, 511) << 4 << 255;
    }
    void clipLevelsKeepTheirLowBits() {
        QFETCH(QPointF, levels);
        QFETCH(int, black);
        QFETCH(int, white);
        ToneCurveWidget curve(nullptr);
        QSignalSpy changed(&curve, &ToneCurveWidget::sigToneCurveChanged);
        curve.setClipPoints(levels);
        QCOMPARE(curve.blackClip(), black);
        QCOMPARE(curve.whiteClip(), white);
        QCOMPARE(changed.size(), 1);
        // The table must already reflect the new black level when the one change signal has been
        // sent.
        QCOMPARE(curve.toneTableData()[black], 0.0f);
    }

    // The program's own rebuild is no edit.
    void firstSceneChangeKeepsTheTable() {
        ToneCurveWidget curve(nullptr);
        curve.gamma = 1.7f;
        curve.computeFromParameters();
        // The 256 entries are copied before settle() so that any change made by the widget's own
        // scene rebuild would show in the comparison.
        const std::vector<float> before(curve.toneTableData(), curve.toneTableData() + 256);
        QSignalSpy changed(&curve, &ToneCurveWidget::sigToneCurveChanged);
        settle();
        QVERIFY(changed.isEmpty());
        QCOMPARE(std::vector<float>(curve.toneTableData(), curve.toneTableData() + 256), before);
    }

    // A rebuild that moved nothing reports no change; the next drag is still an edit.
    void dragAfterAnIdleRebuildIsAnEdit() {
        SettledCurve curve;
        // After a rebuild that moves no point, the settle() must leave no pending state that would
        // swallow the next drag.
        curve.widget.computeFromParameters();
        settle();
        QSignalSpy changed(&curve.widget, &ToneCurveWidget::sigToneCurveChanged);
        curve.widget.controlPoint(3)->setPos(63, 150);
        settle();
        QCOMPARE(changed.size(), 1);
        // The dragged point's height, divided by 255, becomes the table entry at its column: 150
        // gives about 0.588.
        QVERIFY(near(curve.table()[63], 150.0f / 255.0f, 1e-5f));
    }

    void draggedPointsAreHeldToTheirColumn_data() {
        QTest::addColumn<QPointF>("dragTo");
        QTest::addColumn<QPointF>("endsAt");
        // x is always pulled back to column 63, and y is clamped to 0..255. For example, 400
        // becomes 255 and -20 becomes 0.
        QTest::newRow("sideways") << QPointF(90, 63.75) << QPointF(63, 63.75);
        QTest::newRow("above the plot") << QPointF(63, 400) << QPointF(63, 255);
        QTest::newRow("below the plot") << QPointF(70, -20) << QPointF(63, 0);
    }
    void draggedPointsAreHeldToTheirColumn() {
        QFETCH(QPointF, dragTo);
        QFETCH(QPointF, endsAt);
        SettledCurve curve;
        QSignalSpy changed(&curve.widget, &ToneCurveWidget::sigToneCurveChanged);
        curve.widget.controlPoint(3)->setPos(dragTo);
        settle();
        QCOMPARE(curve.widget.controlPoint(3)->pos(), endsAt);
        QVERIFY(!changed.isEmpty());
        QVERIFY(near(curve.table()[63], float(endsAt.y()) / 255.0f, 1e-5f));
    }

    void raisingPointFiveGivesASmoothBump() {
        SettledCurve curve;
        const std::vector<float> identity(curve.table(), curve.table() + 256);
        QSignalSpy changed(&curve.widget, &ToneCurveWidget::sigToneCurveChanged);
        curve.widget.controlPoint(5)->setPos(127, 200);
        settle();
        QVERIFY(!changed.isEmpty());
        const float* table = curve.table();
        // Through every point: the raised one and the others where they were.
        QVERIFY(near(table[127], 200.0f / 255.0f, 1e-5f));
        // The other visible points must stay on the fitted curve, so raising point 5 reshapes only
        // the spline between fixed points.
        for (int i : {1, 2, 3, 4, 6, 7, 8, 9}) {
            const int x = int(curve.widget.controlPoint(i)->x());
            QVERIFY2(near(table[x], float(curve.widget.controlPoint(i)->y()) / 255.0f, 1e-5f), qPrintable(QString::number(x)));
        }
        // Lifted around the point, within 0..1, and without jumps.
        QVERIFY(table[110] > identity[110] && table[145] > identity[145]);
        for (int i = 0; i < 256; ++i) {
            QVERIFY(table[i] >= 0.0f && table[i] <= 1.0f);
            // A step under 0.02 between neighbouring entries is about 5 of 255 levels, small
            // enough to rule out a jump from a badly joined piece.
            if (i > 0) QVERIFY2(std::fabs(table[i] - table[i - 1]) < 0.02f, qPrintable(QString::number(i)));
        }
        // The drawn path must be rebuilt from the edited table, not only the table itself.
        QCOMPARE(curve.widget.curve().path().elementAt(127).y, qreal(255.0f * table[127]));
    }

    // Through the view, whose y axis points up: dragged up and sideways, the point
    // rises in its own column and the table follows it.
    void pointDraggedInTheView() {
        SettledCurve curve;
        curve.widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&curve.widget));
        QSignalSpy changed(&curve.widget, &ToneCurveWidget::sigToneCurveChanged);
        QGraphicsRectItem* point = curve.widget.controlPoint(5);
        const qreal startY = point->y();
        // A drag of 60 scene units upward is expected to raise y by 50 to 70, which leaves room
        // for the mapping between view pixels and scene units. The 20 units sideways must be
        // undone entirely.
        dragInView(curve.widget.graphicsView(), point->pos(), point->pos() + QPointF(20, 60));
        QCOMPARE(point->x(), 127.0);
        QVERIFY2(point->y() > startY + 50 && point->y() < startY + 70, qPrintable(QString::number(point->y())));
        QVERIFY(!changed.isEmpty());
        QVERIFY(near(curve.table()[127], float(point->y()) / 255.0f, 1e-5f));
    }

    void rebuildDiscardsAnEdit() {
        SettledCurve curve;
        curve.widget.controlPoint(5)->setPos(127, 30);
        settle();
        // Lowering point 5 to 30 drops the middle entry well below the identity value of about
        // 0.5, so the later return to 127 / 255 shows that the edit was thrown away.
        QVERIFY(curve.table()[127] < 0.2f);
        // A rebuild sets the clip levels first: the edit used their points as spline ends.
        curve.widget.setBlackClip(0);
        curve.widget.setWhiteClip(255);
        curve.widget.computeFromParameters();
        QVERIFY(near(curve.table()[127], 127.0f / 255.0f, 2e-5f));
        // The rebuild also moves point 5 back onto the new table, not only the table entries.
        QCOMPARE(curve.widget.controlPoint(5)->y(), qreal(255.0f * curve.table()[127]));
    }

    void naturalSpline_data() {
        QTest::addColumn<QList<float>>("x");
        QTest::addColumn<QList<float>>("a");
        QTest::addColumn<QList<float>>("b");
        QTest::addColumn<QList<float>>("c");
        QTest::addColumn<QList<float>>("d");
        // A tent through (0,0), (1,1), (2,0): c1 = -3/2 from the one interior equation 4 c1 = -6.
        QTest::newRow("tent") << QList<float>{0, 1, 2} << QList<float>{0, 1, 0} << QList<float>{1.5f, 0}
                              << QList<float>{0, -1.5f, 0} << QList<float>{-0.5f, 0.5f};
        // On a straight line every curvature term c and cubic term d is zero, and b is the slope:
        // (2 − 1) / (2 − 0) = 0.5 on each piece.
        QTest::newRow("straight line") << QList<float>{0, 2, 5, 9} << QList<float>{1, 2, 3.5f, 5.5f}
                                       << QList<float>{0.5f, 0.5f, 0.5f} << QList<float>{0, 0, 0, 0}
                                       << QList<float>{0, 0, 0};
    }
    void naturalSpline() {
        QFETCH(QList<float>, x);
        QFETCH(QList<float>, a);
        QFETCH(QList<float>, b);
        QFETCH(QList<float>, c);
        QFETCH(QList<float>, d);
        // n counts intervals, so c has one entry more than b and d: one per knot, with its end
        // values being the natural boundary conditions.
        const int n = x.size() - 1;
        std::vector<float> gotB(n), gotC(n + 1), gotD(n);
        // x and a are the inputs; b, c and d are written into arrays that the caller sizes in
        // advance.
        naturalCubicSpline(n, x.constData(), a.constData(), gotB.data(), gotC.data(), gotD.data());
        for (int j = 0; j < n; ++j) {
            QVERIFY(near(gotB[j], b[j], 1e-6f));
            QVERIFY(near(gotD[j], d[j], 1e-6f));
        }
        for (int j = 0; j <= n; ++j) QVERIFY(near(gotC[j], c[j], 1e-6f));
        // Every piece ends where the next begins, and both ends have no curvature.
        for (int j = 0; j < n; ++j) {
            const float t = x[j + 1] - x[j];
            // Evaluating each piece at its right end must give the next knot's value. The
            // tolerance is 1e-5 because the cubic sum builds up more rounding than the single
            // coefficients.
            QVERIFY(near(a[j] + gotB[j] * t + gotC[j] * t * t + gotD[j] * t * t * t, a[j + 1], 1e-5f));
        }
        // The end curvatures are compared exactly, since a natural spline sets them to zero rather
        // than computing them.
        QCOMPARE(gotC[0], 0.0f);
        QCOMPARE(gotC[n], 0.0f);
    }
};

VELARIN_TEST_MAIN(TestToneControls)
#include "tst_tonecontrols.moc"
