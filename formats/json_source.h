#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill {

// The text of a JSON file as RapidJSON's parser reads it (its stream concept: Peek, Take, Tell, and for in-situ
// parsing PutBegin, Put, PutEnd), a chunk at a time, counting lines and columns for messages.
//
// Strings go into a buffer of fixed size: what doesn't fit is dropped (string_cut tells), so that a huge property
// value is skipped without being held. Numbers are read in place: once the parser has taken one, its text is the
// `length` characters before the current place (number_text), which the stream keeps across chunks for numbers
// of up to longest_number characters.
class JsonSource {
public:
    using Ch = char;
    // Copies up to `room` further bytes of the file to `into` and returns how many; 0 at the end. May throw.
    using Fill = std::function<std::size_t(char* into, std::size_t room)>;

    // Large enough that reading costs little next to parsing.
    static constexpr std::size_t chunk_size = 1 << 20;
    static constexpr std::size_t longest_number = 4096;
    static constexpr std::size_t longest_string = 1 << 16;

    // name: how messages name the file ("\"PATH\"").
    JsonSource(std::string name, Fill fill);
    JsonSource(const JsonSource&) = delete;
    JsonSource& operator=(const JsonSource&) = delete;

    // A NUL ends the text only where the chunk ends; one in the file reads as NUL and the parser stops there.
    Ch Peek() {
        if (*cur_ == '\0' && cur_ == end_) [[unlikely]]
            refill();
        return *cur_;
    }
    Ch Take() {
        const Ch c = *cur_;
        if (needs_care[static_cast<unsigned char>(c)]) [[unlikely]]
            return take_with_care();
        ++cur_;
        return c;
    }
    std::size_t Tell() const { return offset_ + static_cast<std::size_t>(cur_ - buffer_.data()); }

    Ch* PutBegin() {
        put_ = 0;
        string_cut_ = false;
        return string_.data();
    }
    void Put(Ch c) {
        if (put_ < string_.size()) [[likely]] {
            string_[put_++] = c;
        } else {
            string_cut_ = true;
        }
    }
    std::size_t PutEnd(Ch*) { return put_; }
    void Flush() {}

    // Whether the last string was longer than longest_string and cut.
    bool string_cut() const { return string_cut_; }
    // The text of the number the parser has just taken, `length` characters; fails for a number longer than
    // longest_number.
    std::string_view number_text(std::size_t length) const;

    // Passes over a UTF-8 byte order mark at the start, which JSON texts shouldn't have but some do; columns count
    // from after it.
    void skip_byte_order_mark();
    // Whether every byte of the file has been taken.
    bool at_end() {
        Peek();
        return cur_ == end_ && exhausted_;
    }
    // What failed while a chunk was read (the file, or a stop request), rethrown once the parser has returned:
    // nothing may cross the parser. The text then looked as if it ended there.
    void rethrow_failure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

    const std::string& name() const { return name_; }
    // "line L, column C" of the current place, or of an earlier byte offset on the current line (the parser's
    // offsets of its errors); columns count characters.
    std::string location() const { return location_of(Tell()); }
    std::string location_of(std::size_t offset) const;

private:
    // Line ends, NUL (where a chunk may end) and the continuation bytes of UTF-8, which columns don't count.
    static constexpr std::array<bool, 256> needs_care = [] {
        std::array<bool, 256> care{};
        care['\n'] = care['\0'] = true;
        for (std::size_t b = 0x80; b < 0xc0; ++b) care[b] = true;
        return care;
    }();

    Ch take_with_care();
    void refill();

    std::string name_;
    Fill fill_;
    // The chunk read last, after up to longest_number bytes kept from the one before it; a NUL after its end.
    std::vector<char> buffer_;
    char* cur_;
    char* end_;
    std::size_t offset_ = 0;  // of buffer_'s first byte in the file
    bool exhausted_ = false;
    std::exception_ptr failure_;

    std::size_t line_ = 1;
    std::size_t line_start_ = 0;          // offset of the current line's first byte
    std::size_t line_continuations_ = 0;  // continuation bytes taken on the current line

    std::vector<char> string_;
    std::size_t put_ = 0;
    bool string_cut_ = false;
};

}  // namespace tarnquill
