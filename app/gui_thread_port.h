/*
 * Implements UiPort around another UiPort: each override wraps its arguments in a lambda, and
 * on_gui picks the thread that runs it. The caller blocks until the lambda returns, so the
 * window's thread must keep handling events during a run, as MainWindow::process does; joining the
 * run first would deadlock.
 */
#pragma once

#include "processing/run.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>

namespace tarnquill {

// Hands every call of a run on another thread to the port on the window's thread and waits for its answer,
// so the window's widgets and dialogs are only ever touched from their own thread.
class GuiThreadPort final : public UiPort {
public:
    GuiThreadPort(UiPort& port, QObject& gui_object) : port_(port), gui_object_(gui_object) {}

    void set_status(const std::string& text, Colour colour) override {
        on_gui([&] { port_.set_status(text, colour); });
    }
    void flush() override {
        on_gui([this] { port_.flush(); });
    }
    std::string ask_save_path(const std::string& title, const std::string& default_extension,
                              const std::string& filter_label, const std::string& filter_pattern,
                              const std::string& initial_file_name) override {
        return on_gui([&] {
            return port_.ask_save_path(title, default_extension, filter_label, filter_pattern, initial_file_name);
        });
    }
    void show_error(const std::string& title, const std::string& message) override {
        on_gui([&] { port_.show_error(title, message); });
    }
    void show_warning(const std::string& title, const std::string& message) override {
        on_gui([&] { port_.show_warning(title, message); });
    }
    void show_info(const std::string& title, const std::string& message) override {
        on_gui([&] { port_.show_info(title, message); });
    }

private:
    // Result follows from the lambda: void for set_status, std::string for ask_save_path.
    template <class F, class Result = std::invoke_result_t<F&>>
    Result on_gui(F&& call) {
        // A blocking queued call to the current thread would wait for itself forever, so here the
        // lambda runs directly.
        if (QThread::currentThread() == gui_object_.thread()) return call();
        if constexpr (std::is_void_v<Result>) {
            // Blocking also keeps the arguments, captured by reference, alive until the call has
            // run.
            QMetaObject::invokeMethod(&gui_object_, call, Qt::BlockingQueuedConnection);
        } else {
            // Written from the window's thread, so Result must be default-constructible.
            Result result{};
            QMetaObject::invokeMethod(&gui_object_, call, Qt::BlockingQueuedConnection, &result);
            return result;
        }
    }

    // Neither reference is owned; both objects must outlive this one.
    UiPort& port_;
    QObject& gui_object_;
};

}  // namespace tarnquill
