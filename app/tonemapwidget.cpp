/*
 * Builds a panel of three horizontal sliders for gamma, brightness and contrast, plus a Default
 * button. Each slider position stands for a value on a logarithmic scale: the position is the
 * natural log of the value times 4096, truncated toward zero, and sliderValue reverses this with
 * exp. Any position change is passed on as sigToneSlidersChanged, and slidersToggle swaps the
 * current positions with a saved set.
 */
#include "tonemapwidget.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <cmath>

namespace {
// Gamma, brightness and contrast share one logarithmic scale.
struct SliderSetup {
    const char* label;
    float defaultValue;
    float minimum;
    float maximum;
    bool logarithmic;
};
constexpr SliderSetup sliderSetups[TonemapWidget::SliderCount] = {
    {QT_TRANSLATE_NOOP("TonemapWidget", "Gamma:"), 1.0f, 0.25f, 4.0f, true},
    {QT_TRANSLATE_NOOP("TonemapWidget", "Brightness:"), 1.0f, 0.25f, 4.0f, true},
    {QT_TRANSLATE_NOOP("TonemapWidget", "Contrast:"), 1.0f, 0.25f, 4.0f, true},
};
// Slider steps per unit of the (logarithmic) value.
constexpr float StepsPerUnit = 4096.0f;
// This is exactly 1 / 4096, so a position reads back as its log value: 2839 gives 0.69312, and exp
// of that is about 2.0.
constexpr float UnitsPerStep = 0.000244140625f;
}  // namespace

TonemapWidget::TonemapWidget(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    // Twenty-three spaces in column 0 push the Default button to the right of the row.
    auto* spacer = new QLabel(QString(23, QLatin1Char(' ')), this);
    defaultButton = new QPushButton(tr("&Default"), this);
    connect(defaultButton, &QPushButton::clicked, this, &TonemapWidget::slidersReset);
    defaultButton->setEnabled(true);
    auto* grid = new QGridLayout;
    grid->addWidget(spacer, 0, 0);
    grid->addWidget(defaultButton, 0, 1);
    grid->addLayout(createSliders(), 1, 0, 1, 2);
    setLayout(grid);
    setFixedHeight(sizeHint().height());
}

QBoxLayout* TonemapWidget::createSliders() {
    auto* box = new QBoxLayout(QBoxLayout::TopToBottom);
    for (int i = 0; i < SliderCount; ++i) {
        const SliderSetup& setup = sliderSetups[i];
        auto* slider = new QSlider(Qt::Horizontal, this);
        slider->setFocusPolicy(Qt::StrongFocus);
        slider->setSingleStep(1);
        // For the 0.25 to 4 range, int(ln 0.25 * 4096) is -5678 and the top is 5678, so the ends
        // read back as about 0.25002 and 3.9997.
        slider->setRange(toSliderPosition(i, setup.minimum), toSliderPosition(i, setup.maximum));
        // The value is set before the slider is connected, and the reset below finds each slider
        // already at its default, so building the panel emits no sigToneSlidersChanged.
        slider->setValue(toSliderPosition(i, setup.defaultValue));
        auto* label = new QLabel(tr(setup.label), this);
        label->setBuddy(slider);
        slider->setEnabled(true);
        label->setEnabled(true);
        connect(slider, &QSlider::valueChanged, this, &TonemapWidget::sigToneSlidersChanged);
        box->addWidget(label);
        box->addWidget(slider);
        sliders[i] = slider;
        labels[i] = label;
        // The saved set starts at the default positions, so the first toggle swaps the current
        // settings with the defaults.
        savedValues[i] = slider->value();
    }
    slidersReset();
    return box;
}

float TonemapWidget::sliderValue(int index) const {
    const float scaled = float(sliders[index]->value() * UnitsPerStep);
    return sliderSetups[index].logarithmic ? float(std::exp(double(scaled))) : scaled;
}

int TonemapWidget::toSliderPosition(int index, float value) const {
    const float scaled = sliderSetups[index].logarithmic ? float(std::log(double(value))) : value;
    return int(scaled * StepsPerUnit);
}

void TonemapWidget::slidersReset() {
    // Each slider whose position changes emits once, so one reset can raise sigToneSlidersChanged
    // up to three times.
    for (int i = 0; i < SliderCount; ++i) sliders[i]->setValue(toSliderPosition(i, sliderSetups[i].defaultValue));
}

void TonemapWidget::slidersToggle() {
    for (int i = 0; i < SliderCount; ++i) {
        const int position = sliders[i]->value();
        sliders[i]->setValue(savedValues[i]);
        savedValues[i] = position;
    }
}
