#include "formats/json_source.h"

#include "base/error.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarnquill {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

bool is_number_character(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

JsonSource::JsonSource(std::string name, Fill fill)
    : name_(std::move(name)),
      fill_(std::move(fill)),
      buffer_(longest_number + 1 + chunk_size + 1),
      cur_(buffer_.data()),
      end_(buffer_.data()),
      string_(longest_string) {
    *end_ = '\0';
}

JsonSource::Ch JsonSource::take_with_care() {
    const Ch c = *cur_;
    if (c == '\0' && cur_ == end_) {
        refill();
        if (cur_ == end_) return '\0';
        return Take();
    }
    ++cur_;
    if (c == '\n') {
        ++line_;
        line_start_ = Tell();
        line_continuations_ = 0;
    } else if (is_continuation(c)) {
        ++line_continuations_;
    }
    return c;
}

// Keeps the last bytes taken before the new chunk (one more than the longest number, to see where a number begins),
// so that a number cut by the chunk's end still stands in one piece.
void JsonSource::refill() {
    if (exhausted_) return;
    const std::size_t held = static_cast<std::size_t>(end_ - buffer_.data());
    const std::size_t kept = std::min(held, longest_number + 1);
    std::memmove(buffer_.data(), end_ - kept, kept);
    offset_ += held - kept;
    cur_ = buffer_.data() + kept;
    std::size_t got = 0;
    try {
        got = fill_(cur_, chunk_size);
    } catch (...) {
        failure_ = std::current_exception();
    }
    if (got == 0) exhausted_ = true;
    end_ = cur_ + got;
    *end_ = '\0';
}

void JsonSource::skip_byte_order_mark() {
    Peek();
    constexpr std::string_view mark = "\xef\xbb\xbf";
    if (static_cast<std::size_t>(end_ - cur_) < mark.size() || std::string_view(cur_, mark.size()) != mark) return;
    cur_ += mark.size();
    line_start_ = Tell();
}

std::string_view JsonSource::number_text(std::size_t length) const {
    const char* start = cur_ - std::min(length, static_cast<std::size_t>(cur_ - buffer_.data()));
    // The parser counts a number's length in 32 bits; one of more than 4 GB would come shorter and start within
    // the number.
    const bool whole = static_cast<std::size_t>(cur_ - start) == length &&
                       (start == buffer_.data() ? offset_ == 0 : !is_number_character(start[-1]));
    if (length > longest_number || !whole) {
        throw Error("JSON error in " + name_ + " at " + location() + ": a number has more than " +
                    std::to_string(longest_number) + " characters.");
    }
    return {start, length};
}

std::string JsonSource::location_of(std::size_t offset) const {
    const std::size_t now = Tell();
    if (offset < line_start_ || offset > now) offset = now;
    // Continuation bytes between the offset and the current place don't count for the offset's column.
    std::size_t continuations = line_continuations_;
    if (offset >= offset_) {
        const char* from = buffer_.data() + (offset - offset_);
        continuations -= static_cast<std::size_t>(std::count_if(from, static_cast<const char*>(cur_), is_continuation));
    }
    return "line " + std::to_string(line_) + ", column " + std::to_string(offset - line_start_ - continuations + 1);
}

}  // namespace tarnquill
