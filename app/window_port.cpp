#include "app/window_port.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>

namespace tarnquill {
namespace {

QString to_q(const std::string& text) { return QString::fromStdString(text); }

// The run shows a wait cursor while it computes; a dialog in between wants the normal one back.
class CursorPause {
public:
    CursorPause() : paused_(QApplication::overrideCursor() != nullptr) {
        if (paused_) QApplication::restoreOverrideCursor();
    }
    ~CursorPause() {
        if (paused_) QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    CursorPause(const CursorPause&) = delete;
    CursorPause& operator=(const CursorPause&) = delete;

private:
    bool paused_;
};

}  // namespace

QColor web_colour(Colour colour) {
    switch (colour) {
        case Colour::gray: return QColor(0x80, 0x80, 0x80);
        case Colour::blue: return QColor(0x00, 0x00, 0xFF);
        case Colour::orange: return QColor(0xFF, 0xA5, 0x00);
        case Colour::green: return QColor(0x00, 0x80, 0x00);
        case Colour::red: return QColor(0xFF, 0x00, 0x00);
    }
    return {};
}

WindowPort::WindowPort(QWidget& window, QLineEdit& path, QLabel& status)
    : window_(window), path_(path), status_(status) {}

void WindowPort::set_status(const std::string& text, Colour colour) {
    status_.setText(to_q(text));
    QPalette palette = status_.palette();
    palette.setColor(QPalette::WindowText, web_colour(colour));
    status_.setPalette(palette);
}

// Posted repaints and layout requests run now; user input is left to the event loop, which a run keeps away from
// the window.
void WindowPort::flush() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

std::string WindowPort::ask_save_path(const std::string& title, const std::string& default_extension,
                                      const std::string& filter_label, const std::string& filter_pattern,
                                      const std::string& initial_file_name) {
    CursorPause pause;
    QFileDialog dialog(&window_, to_q(title), QFileInfo(path_.text()).absolutePath());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(to_q(filter_label) + " (" + to_q(filter_pattern) + ")");
    dialog.setDefaultSuffix(to_q(default_extension));
    dialog.selectFile(to_q(initial_file_name));
    if (dialog.exec() != QDialog::Accepted) return {};
    // As the system writes paths, as the summary then shows it (backslashes on Windows).
    return QDir::toNativeSeparators(dialog.selectedFiles().value(0)).toStdString();
}

void WindowPort::show_error(const std::string& title, const std::string& message) {
    show_message(QMessageBox::Critical, title, message);
}

void WindowPort::show_warning(const std::string& title, const std::string& message) {
    show_message(QMessageBox::Warning, title, message);
}

void WindowPort::show_info(const std::string& title, const std::string& message) {
    show_message(QMessageBox::Information, title, message);
}

// Plain text: a path or a library's error message is shown as it is, never read as markup.
void WindowPort::show_message(QMessageBox::Icon icon, const std::string& title, const std::string& message) {
    CursorPause pause;
    QMessageBox box(icon, to_q(title), to_q(message), QMessageBox::Ok, &window_);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace tarnquill
