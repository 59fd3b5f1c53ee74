/*
 * Declares the panel that holds the engine parameters, a switch button and two sliders with their
 * labels. Other code reads the parameters, the on/off state and the blend value through the
 * getters, and hears of slider moves through sigDrcSlidersChanged.
 */
#ifndef DRCWIDGET_H
#define DRCWIDGET_H

#include <QWidget>

#include "tarnwick.h"

class QBoxLayout;
class QGridLayout;
class QLabel;
class QPushButton;
class QSlider;

// The compression switch, the blending strength and the engine parameters.
class DRCWidget : public QWidget {
    Q_OBJECT

public:
    explicit DRCWidget(QWidget* parent);

    DrcParams drcParams() const { return params; }
    bool isTonemapOn() const;
    int blendValue() const;

    QPushButton* switchButton() const { return lumivarButton; }
    // The index must be 0 or 1, since the array holds two sliders and the index is not checked.
    QSlider* slider(int index) const { return sliders[index]; }

signals:
    void sigDrcSlidersChanged();

public slots:
    void slidersReset();
    void setTonemapOnOff(bool checked);
    void increaseBlend();
    void decreaseBlend();

private slots:
    void slidersToggle();
    void sliderMoved(int newValue);

private:
    QBoxLayout* createSliders();
    void createLayout();

    DrcParams params = {};
    QGridLayout* gridLayout = nullptr;
    QSlider* sliders[2] = {};
    QPushButton* lumivarButton = nullptr;
    QLabel* labels[2] = {};
    QPushButton* defaultButton = nullptr;
    int savedValues[2] = {};
};

#endif  // DRCWIDGET_H
