/*
 * Declares the slider panel that turns three slider positions into gamma, brightness and contrast
 * values on a logarithmic scale and reports every change as one signal.
 */
#ifndef TONEMAPWIDGET_H
#define TONEMAPWIDGET_H

#include <QWidget>

class QBoxLayout;
class QLabel;
class QPushButton;
class QSlider;

// Gamma, brightness and contrast on three logarithmic sliders.
class TonemapWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int SliderCount = 3;

    explicit TonemapWidget(QWidget* parent);

    float sliderValue(int index) const;
    int toSliderPosition(int index, float value) const;

    QSlider* slider(int index) const { return sliders[index]; }

signals:
    void sigToneSlidersChanged();

public slots:
    void slidersReset();
    void slidersToggle();

private:
    QBoxLayout* createSliders();

    QSlider* sliders[SliderCount] = {};
    QLabel* labels[SliderCount] = {};
    // Positions that slidersToggle swaps with the current ones.
    int savedValues[SliderCount] = {};
    QPushButton* defaultButton = nullptr;
};

#endif  // TONEMAPWIDGET_H
