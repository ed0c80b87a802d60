#pragma once

#include "processing/run.h"

#include <QColor>
#include <QMessageBox>

class QLabel;
class QLineEdit;
class QWidget;

namespace tarnquill {

QColor web_colour(Colour colour);

// The run's view of the main window: writes its status line and opens its dialogs, all modal to the window; the
// save dialogs start in the folder of the path entry's file.
class WindowPort final : public UiPort {
public:
    WindowPort(QWidget& window, QLineEdit& path, QLabel& status);

    void set_status(const std::string& text, Colour colour) override;
    void flush() override;
    std::string ask_save_path(const std::string& title, const std::string& default_extension,
                              const std::string& filter_label, const std::string& filter_pattern,
                              const std::string& initial_file_name) override;

    void show_error(const std::string& title, const std::string& message) override;
    void show_warning(const std::string& title, const std::string& message) override;
    void show_info(const std::string& title, const std::string& message) override;

private:
    void show_message(QMessageBox::Icon icon, const std::string& title, const std::string& message);

    QWidget& window_;
    QLineEdit& path_;
    QLabel& status_;
};

}  // namespace tarnquill
