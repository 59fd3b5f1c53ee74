#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("TARNWICK");
    QApplication::setApplicationName("velarin");
    return 0;
}
