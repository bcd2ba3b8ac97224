// The tests run on a thread of their own while the main thread runs Qt's event loop, where
// the credential store's jobs run as they do in the program.

#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication core(argc, argv);
    int code = 1;
    std::thread tests([&] {
        code = RUN_ALL_TESTS();
        QMetaObject::invokeMethod(
            &core, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    tests.join();
    return code;
}
