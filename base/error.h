#pragma once

#include <stdexcept>
#include <string>

namespace tarnquill {

// The one error type of the program: its message is shown to the user as it stands.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tarnquill
