/*
 * Gathers texts in a buffer and passes them to a staged file, counting the bytes written.
 */
#include "formats/output_file.h"

#include "base/platform_files.h"

#include <cstdio>

namespace tarnquill {
namespace {

constexpr std::size_t buffer_size = 1 << 20;

}  // namespace

// transaction_ is declared before file_, so it already exists when add() is called here.
OutputFile::OutputFile(const std::string& target)
    : file_(transaction_.add(platform::path_from_utf8(target))), buffer_(buffer_size) {}

void OutputFile::flush_buffer() {
    write_through(std::string_view(buffer_.data(), used_));
    used_ = 0;
}

void OutputFile::write_through(std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file_.stream()) != text.size()) file_.fail_to_write();
    file_.wrote(text.size());
}

void OutputFile::commit() {
    // The buffered tail must reach the file before the commit.
    flush_buffer();
    transaction_.commit();
}

}  // namespace tarnquill
