/*
 * Builds a small panel with a checkable lumivar button beside a column of two sliders, of which
 * only the blending slider is shown and read. Any slider change, and every call of
 * setTonemapOnOff, emits sigDrcSlidersChanged, and a listener then reads isTonemapOn and
 * blendValue. Checking the button enables the sliders, labels and default button, and unchecking
 * disables them. The constructor must create both buttons before createLayout, because the layout
 * places the lumivar button.
 */
#include "drcwidget.h"

#include <QBoxLayout>
#include <QDebug>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

namespace {
// Range and start value of one slider; label is a translation key that tr turns into text when the
// label is built.
struct SliderSetup {
    const char* label;
    int minimum;
    int maximum;
    int defaultValue;
};
// Index 0: details (hidden, never read); index 1: blending strength.
constexpr SliderSetup sliderSetups[2] = {
    {QT_TRANSLATE_NOOP("DRCWidget", "Details:"), 0, 100, 50},
    {QT_TRANSLATE_NOOP("DRCWidget", "Blending:"), 0, 100, 80},
};
constexpr int DetailsSlider = 0;
constexpr int BlendSlider = 1;
}  // namespace

DRCWidget::DRCWidget(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);

    lumivarButton = new QPushButton(tr("&lumivar"), this);
    lumivarButton->setFixedSize(lumivarButton->sizeHint());
    lumivarButton->setCheckable(true);
    lumivarButton->hide();
    connect(lumivarButton, &QPushButton::toggled, this, &DRCWidget::setTonemapOnOff);

    defaultButton = new QPushButton(tr("&Default"), this);
    defaultButton->setFixedSize(defaultButton->sizeHint());
    defaultButton->hide();
    connect(defaultButton, &QPushButton::clicked, this, &DRCWidget::slidersReset);

    createLayout();
    // Calling setChecked(false) on a button that is already unchecked sends no toggled signal, so
    // the explicit call is what disables the controls and emits the first change signal.
    lumivarButton->setChecked(false);
    setTonemapOnOff(false);
}

void DRCWidget::createLayout() {
    defaultButton->hide();
    lumivarButton->show();
    gridLayout = new QGridLayout;
    gridLayout->addWidget(lumivarButton, 0, 0);
    gridLayout->addLayout(createSliders(), 0, 1);
    setLayout(gridLayout);
    // These are hidden before the height is fixed, so sizeHint counts only the button and the
    // blending slider.
    sliders[DetailsSlider]->hide();
    labels[DetailsSlider]->hide();
    labels[BlendSlider]->hide();
    setFixedHeight(sizeHint().height());
}

QBoxLayout* DRCWidget::createSliders() {
    auto* box = new QBoxLayout(QBoxLayout::TopToBottom);
    for (int i = 0; i < 2; ++i) {
        const SliderSetup& setup = sliderSetups[i];
        auto* slider = new QSlider(Qt::Horizontal, this);
        slider->setFocusPolicy(Qt::StrongFocus);
        slider->setMinimumWidth(60);
        slider->setSingleStep(1);
        slider->setRange(setup.minimum, setup.maximum);
        slider->setValue(setup.defaultValue);
        auto* label = new QLabel(tr(setup.label), this);
        label->setBuddy(slider);
        connect(slider, &QSlider::valueChanged, this, &DRCWidget::sliderMoved);
        box->addWidget(label);
        box->addWidget(slider);
        sliders[i] = slider;
        labels[i] = label;
        // The saved values start at the defaults, so a first slidersToggle on sliders that have
        // not been moved changes nothing.
        savedValues[i] = setup.defaultValue;
    }
    // Every slider already holds its default here, so nothing changes and no valueChanged is sent.
    slidersReset();
    return box;
}

bool DRCWidget::isTonemapOn() const { return lumivarButton->isChecked(); }
int DRCWidget::blendValue() const { return sliders[BlendSlider]->value(); }

void DRCWidget::slidersReset() {
    // Each slider that moves back emits its own change signal through sliderMoved.
    for (int i = 0; i < 2; ++i) sliders[i]->setValue(sliderSetups[i].defaultValue);
}

void DRCWidget::setTonemapOnOff(bool checked) {
    emit sigDrcSlidersChanged();
    // A change made here toggles the button, which comes back through this slot
    // once more: a change from the program renders with the old and the new state.
    lumivarButton->setChecked(checked);
    defaultButton->setEnabled(checked);
    for (int i = 0; i < 2; ++i) {
        sliders[i]->setEnabled(checked);
        labels[i]->setEnabled(checked);
    }
}

// Part of the panel's interface, though nothing connects them yet.
void DRCWidget::increaseBlend() { qDebug() << "Increase Blend"; }
void DRCWidget::decreaseBlend() { qDebug() << "Decrease Blend"; }

// Part of the panel's interface, though nothing connects it yet.
void DRCWidget::slidersToggle() {
    // Swaps current and saved values: blending at 30 with 80 saved becomes 80 with 30 saved, and a
    // second call brings back 30.
    for (int i = 0; i < 2; ++i) {
        const int value = sliders[i]->value();
        sliders[i]->setValue(savedValues[i]);
        savedValues[i] = value;
    }
}

// The value is dropped; listeners read it back through blendValue.
void DRCWidget::sliderMoved(int) { emit sigDrcSlidersChanged(); }
