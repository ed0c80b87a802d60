#pragma once

#include "base/file.h"
#include "base/output_transaction.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill {

// Writes one text file through a large buffer into a file of its own transaction (base/output_transaction.h),
// which takes the target's name only in commit(). Destroyed without commit, it leaves the target as it was and
// nothing beside it.
class OutputFile {
public:
    explicit OutputFile(const std::string& target);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view text) {
        // Large texts go straight to the file rather than through the buffer.
        if (text.size() > buffer_.size() - used_ || text.size() >= direct_write_size) flush_buffer();
        if (text.size() >= direct_write_size) {
            write_through(text);
            return;
        }
        text.copy(buffer_.data() + used_, text.size());
        used_ += text.size();
    }
    // Completes the file and puts it in the target's place.
    void commit();

private:
    void flush_buffer();
    void write_through(std::string_view text);

    static constexpr std::size_t direct_write_size = 1 << 16;

    OutputTransaction transaction_;
    StagedFile& file_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

}  // namespace tarnquill
