#include "formats/xml_reader.h"

#include "base/error.h"
#include "base/file.h"
#include "base/parallel.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "formats/xml_cuts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tarnquill {
namespace {

// Can't occur in XML text, so it can't occur in a namespace name either.
constexpr XML_Char namespace_separator = '\x01';
// expat takes each chunk into a buffer of its own, allocated again, at up to about twice what it must hold,
// whenever the chunk and what it keeps of the last one don't fit. For 2 MB chunks that buffer mostly stays under
// the size from which the heap maps blocks on their own (platform_memory), so it comes from reused memory rather
// than from fresh pages each time.
constexpr int chunk_size = 2 << 20;

// Pieces of about 1 MB keep every thread busy on files of a few MB already, and a piece's parser and what it
// reads small. The reader keeps up to 48 MB of pieces in hand beyond the oldest one it waits for, however
// many threads read them: what they read waits there until the pieces before it are joined.
constexpr std::uint64_t default_piece_bytes = 1 << 20;
constexpr std::uint64_t pieces_in_hand_bytes = 48 << 20;
constexpr std::size_t max_pieces_in_hand = 256;
// A piece this long without a place to cut would hold too much of the file's features at once: from there on
// the document's handler reads on by itself, handing them on as it goes.
constexpr std::uint64_t max_piece_bytes = 64 << 20;
// The blocks in which a piece's parser reads, and the scan reads the file.
constexpr std::size_t piece_block = 256 << 10;
constexpr std::size_t scan_block = 1 << 20;

std::atomic<std::size_t> forced_piece_bytes{0};
std::atomic<std::uint64_t> pieces_joined{0};
std::atomic<std::uint64_t> reads_on{0};

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

struct Session {
    XML_Parser parser;
    XmlHandler& handler;
    std::exception_ptr failure;
};

template <class F>
void guarded(void* data, F&& f) {
    Session& session = *static_cast<Session*>(data);
    if (session.failure) return;
    try {
        f(session.handler);
    } catch (...) {
        session.failure = std::current_exception();
        XML_StopParser(session.parser, XML_FALSE);
    }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    guarded(data, [&](XmlHandler& h) { h.start_element(split_xml_name(name), attributes); });
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    guarded(data, [&](XmlHandler& h) { h.end_element(split_xml_name(name)); });
}

void XMLCALL on_characters(void* data, const XML_Char* text, int length) {
    guarded(data, [&](XmlHandler& h) { h.characters(std::string_view(text, static_cast<std::size_t>(length))); });
}

// A place in the file as expat counts it: lines from 1, columns from 0 in characters.
struct TextPosition {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
};

// How a stretch of text moves a position, as expat counts: CR, LF and CR LF each end a line, a UTF-8
// sequence is one character.
struct TextStretch {
    std::uint64_t line_ends = 0;
    std::uint64_t columns = 0;  // after the last line end
    bool after_cr = false;

    void add(std::string_view text) {
        if (text.empty()) return;
        // Most text has LF line ends alone: lines are counted, and only the last one's characters.
        if (std::memchr(text.data(), '\r', text.size()) == nullptr) {
            const std::size_t ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            if (ends > 0) {
                line_ends += ends - (after_cr && text.front() == '\n' ? 1 : 0);
                columns = 0;
                text.remove_prefix(text.rfind('\n') + 1);
            }
            after_cr = false;
            for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
            return;
        }
        for (const char c : text) {
            if (c == '\n') {
                line_ends += after_cr ? 0 : 1;
                columns = 0;
                after_cr = false;
            } else if (c == '\r') {
                ++line_ends;
                columns = 0;
                after_cr = true;
            } else {
                after_cr = false;
                columns += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
            }
        }
    }
};

TextPosition after(TextPosition start, const TextStretch& stretch) {
    if (stretch.line_ends == 0) return {start.line, start.column + stretch.columns};
    return {start.line + stretch.line_ends, stretch.columns};
}

// The bytes of a document, read from any place by any thread.
class Bytes {
public:
    explicit Bytes(std::string name) : name_(std::move(name)) {}
    virtual ~Bytes() = default;
    // Up to `size` bytes from `offset`; fewer only at the end.
    virtual std::size_t read(std::uint64_t offset, char* to, std::size_t size) const = 0;
    // The document as messages name it.
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

class FileBytes final : public Bytes {
public:
    explicit FileBytes(const std::string& path)
        : Bytes("\"" + path + "\""), path_(path), file_(open_file(path, "rb")) {}

    std::size_t read(std::uint64_t offset, char* to, std::size_t size) const override {
        const std::int64_t got = platform::read_file_at(file_.get(), offset, to, size);
        if (got < 0) throw Error("Cannot read \"" + path_ + "\": " + std::strerror(errno));
        return static_cast<std::size_t>(got);
    }

private:
    std::string path_;
    File file_;
};

class TextBytes final : public Bytes {
public:
    explicit TextBytes(std::string_view text) : Bytes("the document"), text_(text) {}

    std::size_t read(std::uint64_t offset, char* to, std::size_t size) const override {
        if (offset >= text_.size()) return 0;
        const std::string_view part = text_.substr(offset, size);
        std::memcpy(to, part.data(), part.size());
        return part.size();
    }

private:
    std::string_view text_;
};

}  // namespace

// One parser reading into one handler. A parser that reads from a place inside the document first reads the
// start tags of the elements open there, on a line of their own, and reports places after them as the file's.
class XmlStream {
public:
    XmlStream(XmlHandler& handler, const std::string& source, const char* encoding = nullptr, TextPosition origin = {},
              bool after_replayed_line = false)
        : parser_(XML_ParserCreateNS(encoding, namespace_separator)),
          session_{parser_.get(), handler, nullptr},
          source_(source),
          origin_(origin),
          // The replayed tags end with "\n>".
          first_line_(after_replayed_line ? 2 : 1),
          first_column_(after_replayed_line ? 1 : 0) {
        if (!parser_) throw std::bad_alloc();
        handler.stream_ = this;
        XML_SetUserData(parser_.get(), &session_);
        XML_SetElementHandler(parser_.get(), &on_start, &on_end);
        XML_SetCharacterDataHandler(parser_.get(), &on_characters);
        XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~XmlStream() { session_.handler.stream_ = nullptr; }
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;

    // Feeds the next `length` bytes, already in the parser's own buffer.
    void feed_buffer(std::size_t length, bool last) {
        check(XML_ParseBuffer(parser_.get(), static_cast<int>(length), last ? XML_TRUE : XML_FALSE));
    }
    void feed(std::string_view bytes, bool last) {
        check(XML_Parse(parser_.get(), bytes.data(), static_cast<int>(bytes.size()), last ? XML_TRUE : XML_FALSE));
    }
    char* buffer(std::size_t length) {
        void* b = XML_GetBuffer(parser_.get(), static_cast<int>(length));
        if (b == nullptr) throw std::bad_alloc();
        return static_cast<char*>(b);
    }

    std::string location() const {
        const XML_Size line = XML_GetCurrentLineNumber(parser_.get());
        const XML_Size column = XML_GetCurrentColumnNumber(parser_.get());
        TextPosition at = origin_;
        if (line == first_line_) {
            at.column += column - std::min(column, first_column_);
        } else if (line > first_line_) {
            at.line += line - first_line_;
            at.column = column;
        }
        return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column + 1);
    }

private:
    void check(XML_Status status) {
        if (session_.failure) std::rethrow_exception(session_.failure);
        if (status == XML_STATUS_ERROR) {
            if (XML_GetErrorCode(parser_.get()) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
            throw Error("XML error in " + source_ + " at " + location() + ": " +
                        XML_ErrorString(XML_GetErrorCode(parser_.get())));
        }
    }

    Parser parser_;
    Session session_;
    std::string source_;
    TextPosition origin_;
    // Where the document's text starts in the parser's count.
    XML_Size first_line_;
    XML_Size first_column_;
};

std::string XmlHandler::location() const {
    if (stream_ == nullptr) return "an unknown place";
    return stream_->location();
}

XmlName split_xml_name(const XML_Char* qualified) {
    const std::string_view name(qualified);
    const std::size_t separator = name.rfind(namespace_separator);
    if (separator == std::string_view::npos) return {std::string_view(), name};
    return {name.substr(0, separator), name.substr(separator + 1)};
}

namespace {

// The start tags of the elements open at a cut, for a parser reading from there.
void replay(XmlStream& stream, XmlPieceHandler& handler, const XmlCut& at) {
    if (at.open.empty()) return;
    handler.replaying(true);
    stream.feed(replayed_start_tags(at.open), false);
    handler.replaying(false);
}

// The document's handler reads it, or the rest of it from a place where the pieces before have been joined,
// with one parser.
void read_on(const Bytes& bytes, XmlPieceHandler& handler, const XmlCut& from, const char* encoding,
             TextPosition origin) {
    XmlStream stream(handler, bytes.name(), from.offset == 0 ? nullptr : encoding, origin, !from.open.empty());
    replay(stream, handler, from);
    for (std::uint64_t at = from.offset;;) {
        char* buffer = stream.buffer(chunk_size);
        const std::size_t got = bytes.read(at, buffer, chunk_size);
        at += got;
        const bool last = got < static_cast<std::size_t>(chunk_size);
        stream.feed_buffer(got, last);
        progress_advance(got);
        if (last) return;
    }
}

// A stretch of the document from one cut to the next (or to the end), read by a parser and a handler of
// its own.
struct Piece {
    XmlCut from;
    std::uint64_t end = 0;  // of the bytes; ignored for the last piece, which goes to the document's end
    bool last = false;
    std::string end_tags;
    const char* encoding = nullptr;
    std::unique_ptr<XmlPieceHandler> handler;
    // Filled in by the thread that reads it.
    TextStretch text;
    std::uint64_t bytes_read = 0;
    bool read = false;
    bool failed = false;
};

// A piece that ends before a cut gets the end tags of the elements open there after its bytes: its parser
// accepts them only if those are the elements open, so that the next piece's start is known to be right. Any
// failure, the parser's or the handler's, just marks the piece failed: it is read again in order.
void read_piece(const Bytes& bytes, Piece& piece) {
    try {
        XmlStream stream(*piece.handler, bytes.name(), piece.from.offset == 0 ? nullptr : piece.encoding);
        replay(stream, *piece.handler, piece.from);
        for (std::uint64_t at = piece.from.offset;;) {
            const std::size_t wanted =
                piece.last ? piece_block
                           : static_cast<std::size_t>(std::min<std::uint64_t>(piece_block, piece.end - at));
            char* buffer = stream.buffer(wanted);
            const std::size_t got = bytes.read(at, buffer, wanted);
            if (!piece.last && got < wanted) throw Error("the file has become shorter");
            piece.text.add(std::string_view(buffer, got));
            piece.bytes_read += got;
            at += got;
            const bool done = piece.last ? got < wanted : at == piece.end;
            stream.feed_buffer(got, piece.last && done);
            if (done) break;
        }
        if (!piece.last) {
            piece.handler->closing_piece();
            stream.feed(piece.end_tags, true);
        }
    } catch (...) {
        piece.failed = true;
    }
}

// Cuts the document as the scan finds places, has the pieces read on worker threads of its own and joins
// them in order on the calling thread. Where the scan stops, a piece grows too long, or a piece fails, the
// document's handler reads on from that piece's start once the pieces before it are joined.
class PieceReader {
public:
    PieceReader(const Bytes& bytes, XmlPieceHandler& handler, std::uint64_t piece_bytes)
        : bytes_(bytes), handler_(handler), scanner_(handler.cut_rules(), piece_bytes) {}

    ~PieceReader() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
    }
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    void read() {
        std::string window;
        std::uint64_t window_offset = 0;
        std::vector<XmlCut> cuts;
        XmlCut current;
        for (;;) {
            const std::size_t kept = window.size();
            window.resize(kept + scan_block);
            std::size_t got = 0;
            try {
                got = bytes_.read(window_offset + kept, window.data() + kept, scan_block);
            } catch (const Error&) {
                // The document's handler meets the failure in its place, after any of the pieces before.
                if (join_all()) read_on_from(current);
                return;
            }
            window.resize(kept + got);
            const bool at_end = got < scan_block;
            const std::size_t done = scanner_.scan(window, at_end, cuts);
            window.erase(0, done);
            window_offset += done;
            for (XmlCut& cut : cuts) {
                hand_out(std::move(current), &cut);
                current = std::move(cut);
                if (!keep_in_hand()) return;
            }
            cuts.clear();
            if (at_end) {
                // A document without a place to cut is read as it is.
                if (current.offset == 0) {
                    read_on_from(current);
                    return;
                }
                hand_out(std::move(current), nullptr);
                join_all();
                return;
            }
            if (scanner_.stopped() || window_offset + window.size() - current.offset > max_piece_bytes) {
                if (join_all()) read_on_from(current);
                return;
            }
        }
    }

private:
    static std::uint64_t span(const Piece& piece) { return piece.last ? 0 : piece.end - piece.from.offset; }

    // The piece from one cut to the next, or to the document's end.
    void hand_out(XmlCut from, const XmlCut* to) {
        auto piece = std::make_unique<Piece>();
        piece->last = to == nullptr;
        piece->from = std::move(from);
        if (to != nullptr) {
            piece->end = to->offset;
            piece->end_tags = replayed_end_tags(to->open);
        }
        piece->encoding = scanner_.encoding();
        piece->handler = handler_.piece_handler(piece->from.inside);
        Piece* handed = piece.get();
        std::size_t in_hand = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            in_hand_bytes_ += span(*piece);
            pieces_.push_back(std::move(piece));
            waiting_.push_back(handed);
            in_hand = pieces_.size();
        }
        changed_.notify_all();
        if (workers_.size() < worker_count() && workers_.size() < in_hand) workers_.emplace_back([this] { work(); });
    }

    void work() {
        for (;;) {
            Piece* piece = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
                if (closing_) return;
                piece = waiting_.front();
                waiting_.pop_front();
            }
            read_piece(bytes_, *piece);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                piece->read = true;
            }
            changed_.notify_all();
        }
    }

    // Joins the oldest piece once it is read; false when it failed and the document's handler has read on from
    // there instead.
    bool join_oldest() {
        std::unique_ptr<Piece> piece;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return pieces_.front()->read; });
            piece = std::move(pieces_.front());
            pieces_.pop_front();
            in_hand_bytes_ -= span(*piece);
        }
        if (piece->failed || !handler_.join(*piece->handler)) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                closing_ = true;
                waiting_.clear();
            }
            changed_.notify_all();
            read_on_from(piece->from);
            return false;
        }
        progress_advance(piece->bytes_read);
        joined_end_ = after(joined_end_, piece->text);
        ++pieces_joined;
        return true;
    }

    // Joins the pieces read so far and waits while too many are in hand.
    bool keep_in_hand() {
        for (;;) {
            bool oldest_read = false;
            bool too_many = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (pieces_.empty()) return true;
                oldest_read = pieces_.front()->read;
                too_many = in_hand_bytes_ - span(*pieces_.front()) > pieces_in_hand_bytes ||
                           pieces_.size() > max_pieces_in_hand;
            }
            if (!oldest_read && !too_many) return true;
            if (!join_oldest()) return false;
        }
    }

    bool join_all() {
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (pieces_.empty()) return true;
            }
            if (!join_oldest()) return false;
        }
    }

    void read_on_from(const XmlCut& from) {
        ++reads_on;
        read_on(bytes_, handler_, from, scanner_.encoding(), joined_end_);
    }

    const Bytes& bytes_;
    XmlPieceHandler& handler_;
    XmlCutScanner scanner_;
    // Where the pieces joined so far end.
    TextPosition joined_end_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Handed out and not yet joined, in document order, and not yet taken by a worker.
    std::deque<std::unique_ptr<Piece>> pieces_;
    std::deque<Piece*> waiting_;
    // The bytes of the pieces in hand.
    std::uint64_t in_hand_bytes_ = 0;
    bool closing_ = false;
    // Last, so that they end before everything above.
    std::vector<std::jthread> workers_;
};

void read_document(const Bytes& bytes, XmlPieceHandler& handler) {
    if (worker_count() <= 1) {
        read_on(bytes, handler, XmlCut{}, nullptr, {});
        return;
    }
    const std::size_t forced = forced_piece_bytes.load();
    PieceReader(bytes, handler, forced != 0 ? forced : default_piece_bytes).read();
}

}  // namespace

void read_xml_file(const std::string& path, XmlPieceHandler& handler) { read_document(FileBytes(path), handler); }

void read_xml_document(std::string_view document, XmlPieceHandler& handler) {
    read_document(TextBytes(document), handler);
}

// A source that can't be read from any place is read as it comes, by one parser.
void read_xml_stream(const XmlByteSource& read, const std::string& source_name, XmlHandler& handler) {
    XmlStream stream(handler, source_name);
    for (;;) {
        char* buffer = stream.buffer(chunk_size);
        const std::size_t got = read(buffer, chunk_size);
        stream.feed_buffer(got, got == 0);
        if (got == 0) return;
    }
}

void force_xml_piece_bytes(std::size_t bytes) { forced_piece_bytes.store(bytes); }

XmlReadCounts xml_read_counts() { return {pieces_joined.load(), reads_on.load()}; }

}  // namespace tarnquill
