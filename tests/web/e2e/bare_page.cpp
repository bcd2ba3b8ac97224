// The yardstick for the interface's cold start, idle CPU and memory: a bare Qt WebEngine window
// showing one line of text from a local file, started as the program is (the window "main"'s
// 900 by 640, the shared OpenGL contexts the web view needs, and the environment's Chromium
// flags and DevTools port, which the drivers set alike for both), and timed the same way.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    QWebEngineView view;
    view.resize(900, 640);
    view.load(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    view.show();
    return QApplication::exec();
}
