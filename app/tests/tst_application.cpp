// The program's application object when the memory runs out in the middle of an
// event: Qt's own code throws std::bad_alloc then, from a dialog being built (an
// action's slot), from a window being flushed (a paint) or from any event.
#include <QAction>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <new>

#include "memorypolicy.h"
#include "messages.h"

namespace {
// A widget whose paint, or whose handling of a posted event, runs out of memory.
class Starved : public QWidget {
public:
    bool starvePaint = false;

protected:
    void paintEvent(QPaintEvent*) override {
        if (starvePaint) throw std::bad_alloc();
    }
    void customEvent(QEvent*) override { throw std::bad_alloc(); }
};

enum class Where { ActionSlot, Paint, PostedEvent };
}  // namespace

Q_DECLARE_METATYPE(Where)

class TestApplication : public QObject {
    Q_OBJECT

private slots:
    // The event is given up, the box says the memory is short once however often the
    // same action runs out, the window goes on, and the next action is told again.
    void memoryRunOutInAnEventIsToldOncePerAction_data() {
        QTest::addColumn<Where>("where");
        QTest::newRow("the slot of a key's action") << Where::ActionSlot;
        QTest::newRow("a paint") << Where::Paint;
        QTest::newRow("a posted event") << Where::PostedEvent;
    }
    void memoryRunOutInAnEventIsToldOncePerAction() {
        QFETCH(Where, where);
        QStringList told;
        const MessageHandler previous = setMessageHandler([&told](const QString& text) { told << text; });
        const auto restore = qScopeGuard([&previous] { setMessageHandler(previous); });
        Starved window;
        QAction open(&window);
        open.setShortcut(Qt::CTRL | Qt::Key_O);
        window.addAction(&open);
        int slotRuns = 0;
        connect(&open, &QAction::triggered, [&slotRuns] {
            ++slotRuns;
            throw std::bad_alloc();
        });
        window.resize(200, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::keyClick(&window, Qt::Key_Shift);  // a new action
        // Again within the same action: the key's slot queued once more, without a key.
        const auto runOut = [&](bool again) {
            switch (where) {
            case Where::ActionSlot:
                if (again)
                    QMetaObject::invokeMethod(&open, &QAction::trigger, Qt::QueuedConnection);
                else
                    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
                break;
            case Where::Paint:
                window.starvePaint = true;
                window.repaint();
                window.starvePaint = false;
                break;
            case Where::PostedEvent:
                QCoreApplication::postEvent(&window, new QEvent(QEvent::User));
                break;
            }
            QCoreApplication::processEvents();
        };
        runOut(false);
        runOut(true);
        // The event loop goes on.
        bool later = false;
        QTimer::singleShot(0, [&later] { later = true; });
        QTRY_VERIFY(later);
        const QStringList once = {"There is insufficient memory on your platform"};
        QCOMPARE(told, once);
        if (where == Where::ActionSlot) QCOMPARE(slotRuns, 2);
        QTest::keyClick(&window, Qt::Key_Shift);
        runOut(false);
        QTRY_COMPARE(told, once + once);
    }
};

int main(int argc, char** argv) {
    ProgramApplication app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
