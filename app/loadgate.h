#ifndef LOADGATE_H
#define LOADGATE_H

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QAction;
class QEvent;
class QWidget;

// What may happen while a picture loads, decided in one place. The window goes
// on painting under the wait cursor; the user's input to the program's windows
// is held and comes after the load, in its order (a modal box shown meanwhile
// takes its own input); drops are refused; a request to leave (a close of the
// window, its "E&xit" action or shortcut) ends the load at once, and the window
// is closed once the load has unwound. Reactions to the rest of the program
// connect through afterLoad or notDuringLoad; held ones come after the held input.
class LoadGate : public QObject {
public:
    // window: the main window; leave: its action that closes it.
    LoadGate(QWidget* window, QAction* leave);
    ~LoadGate() override;

    // The span of one load.
    class Span {
    public:
        explicit Span(LoadGate& gate);
        ~Span();
        Span(const Span&) = delete;
        Span& operator=(const Span&) = delete;

    private:
        LoadGate& gate;
    };

    bool loading() const { return active; }
    // A request to leave came during a load: nothing more is to be loaded.
    bool leaving() const { return leaveRequested; }

    // A slot for a reaction to the rest of the program: at once while no load
    // runs; during a load, afterLoad's comes once on the next pass of the event
    // loop after it, notDuringLoad's not at all (what it reports is about to
    // change again, or has not changed).
    std::function<void()> afterLoad(std::function<void()> reaction);
    std::function<void()> notDuringLoad(std::function<void()> reaction);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void begin();
    void end();
    // Runs reaction k, or holds it while a load runs.
    void react(size_t k);
    bool heldFrom(QObject* receiver) const;

    QWidget* window;
    QAction* leave;
    bool active = false;
    bool leaveRequested = false;
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> heldInput;
    struct Reaction {
        std::function<void()> run;
        bool held = false;
    };
    std::vector<Reaction> reactions;
};

#endif  // LOADGATE_H
