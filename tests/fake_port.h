#pragma once

#include "processing/run.h"

#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace tarnquill::testing {

// A UI port that answers from fixed values and records every call that changes or asks something, with the
// request of the controls it stands for.
struct FakePort : UiPort {
    struct Call {
        std::string operation;
        std::vector<std::string> arguments;
        bool operator==(const Call&) const = default;
        friend void PrintTo(const Call& call, std::ostream* out) {
            *out << call.operation;
            for (const std::string& argument : call.arguments) *out << " \"" << argument << "\"";
        }
    };

    std::string path;
    std::string buffer_text = "5";
    std::string format = "XML (.xml)";
    RunOptions options;
    // Answers to the save prompts, in order; an empty text cancels. Missing answers cancel too.
    std::deque<std::string> save_answers;
    std::vector<Call> calls;

    RunRequest request() const { return {path, format, buffer_text, options}; }

    void set_status(const std::string& text, Colour colour) override {
        calls.push_back({"set_status", {text, colour_name(colour)}});
    }
    void flush() override { calls.push_back({"flush", {}}); }
    std::string ask_save_path(const std::string& title, const std::string& default_extension,
                              const std::string& filter_label, const std::string& filter_pattern,
                              const std::string& initial_file_name) override {
        calls.push_back({"ask_save_path", {title, default_extension, filter_label, filter_pattern, initial_file_name}});
        if (save_answers.empty()) return {};
        std::string answer = save_answers.front();
        save_answers.pop_front();
        return answer;
    }
    void show_error(const std::string& title, const std::string& message) override {
        calls.push_back({"show_error", {title, message}});
    }
    void show_warning(const std::string& title, const std::string& message) override {
        calls.push_back({"show_warning", {title, message}});
    }
    void show_info(const std::string& title, const std::string& message) override {
        calls.push_back({"show_info", {title, message}});
    }

    // The last call, or an empty one.
    Call last() const { return calls.empty() ? Call{} : calls.back(); }
};

}  // namespace tarnquill::testing
