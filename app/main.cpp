#include "app/main_window.h"
#include "base/platform_memory.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    tarnquill::platform::restart_with_huge_page_heap(argv);
    tarnquill::platform::keep_freed_memory_for_reuse();
    tarnquill::platform::limit_memory_to_ceiling();
    QApplication app(argc, argv);
    // Ties the window to its installed menu entry and icon, where the desktop looks them up by name.
    QApplication::setDesktopFileName("tarnquill");
    QApplication::setWindowIcon(QIcon::fromTheme("tarnquill"));
    tarnquill::MainWindow window;
    window.show();
    return app.exec();
}
