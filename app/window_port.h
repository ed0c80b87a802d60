#pragma once

#include "processing/run.h"

#include <QColor>
#include <QMessageBox>

class QAbstractSpinBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace tarnquill {

QColor web_colour(Colour colour);

// The run's view of the main window: reads its controls, writes its status line and opens its dialogs,
// all modal to the window.
class WindowPort final : public UiPort {
public:
    WindowPort(QWidget& window, QLineEdit& path, QAbstractSpinBox& buffer, QComboBox& format, QLabel& status);

    std::string read_path() override;
    std::string read_buffer_text() override;
    std::string read_format() override;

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
    QAbstractSpinBox& buffer_;
    QComboBox& format_;
    QLabel& status_;
};

}  // namespace tarnquill
