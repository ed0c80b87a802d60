#include "formats/xml_reader.h"

#include "base/error.h"
#include "base/file.h"

#include "base/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace tarnquill {
namespace {

// Can't occur in XML text, so it can't occur in a namespace name either.
constexpr XML_Char namespace_separator = '\x01';
// expat takes each chunk into a buffer of its own, allocated again, at up to about twice what it must hold,
// whenever the chunk and what it keeps of the last one don't fit. For 2 MB chunks that buffer mostly stays under
// the size from which the heap maps blocks on their own (platform_memory), so it comes from reused memory rather
// than from fresh pages each time.
constexpr int chunk_size = 2 << 20;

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

}  // namespace

class XmlStream {
public:
    XmlStream(XmlHandler& handler, std::string source)
        : parser_(XML_ParserCreateNS(nullptr, namespace_separator)),
          session_{parser_.get(), handler, nullptr},
          source_(std::move(source)) {
        if (!parser_) throw std::bad_alloc();
        handler.parser_ = parser_.get();
        XML_SetUserData(parser_.get(), &session_);
        XML_SetElementHandler(parser_.get(), &on_start, &on_end);
        XML_SetCharacterDataHandler(parser_.get(), &on_characters);
        XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~XmlStream() { session_.handler.parser_ = nullptr; }
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;

    // Feeds the next `length` bytes, already in the parser's own buffer.
    void feed_buffer(int length, bool last) {
        check(XML_ParseBuffer(parser_.get(), length, last ? XML_TRUE : XML_FALSE));
    }
    void feed(std::string_view bytes, bool last) {
        check(XML_Parse(parser_.get(), bytes.data(), static_cast<int>(bytes.size()), last ? XML_TRUE : XML_FALSE));
    }
    void* buffer(int length) {
        void* b = XML_GetBuffer(parser_.get(), length);
        if (b == nullptr) throw std::bad_alloc();
        return b;
    }

private:
    void check(XML_Status status) {
        if (session_.failure) std::rethrow_exception(session_.failure);
        if (status == XML_STATUS_ERROR) {
            if (XML_GetErrorCode(parser_.get()) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
            throw Error("XML error in " + source_ + " at " + session_.handler.location() + ": " +
                        XML_ErrorString(XML_GetErrorCode(parser_.get())));
        }
    }

    Parser parser_;
    Session session_;
    std::string source_;
};

std::string XmlHandler::location() const {
    if (parser_ == nullptr) return "an unknown place";
    return "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser_) + 1);
}

XmlName split_xml_name(const XML_Char* qualified) {
    const std::string_view name(qualified);
    const std::size_t separator = name.rfind(namespace_separator);
    if (separator == std::string_view::npos) return {std::string_view(), name};
    return {name.substr(0, separator), name.substr(separator + 1)};
}

void read_xml_stream(const XmlByteSource& read, const std::string& source_name, XmlHandler& handler) {
    XmlStream stream(handler, source_name);
    for (;;) {
        char* buffer = static_cast<char*>(stream.buffer(chunk_size));
        const std::size_t got = read(buffer, chunk_size);
        stream.feed_buffer(static_cast<int>(got), got == 0);
        if (got == 0) return;
    }
}

void read_xml_file(const std::string& path, XmlHandler& handler) {
    const File file = open_file(path, "rb");
    const auto read = [&](char* buffer, std::size_t capacity) {
        const std::size_t got = std::fread(buffer, 1, capacity, file.get());
        if (std::ferror(file.get())) throw Error("Cannot read \"" + path + "\": " + std::strerror(errno));
        progress_advance(got);
        return got;
    };
    read_xml_stream(read, "\"" + path + "\"", handler);
}

void read_xml_text(std::string_view document, XmlHandler& handler) {
    XmlStream stream(handler, "the document");
    constexpr std::size_t step = chunk_size;
    do {
        const std::string_view chunk = document.substr(0, step);
        document.remove_prefix(chunk.size());
        stream.feed(chunk, document.empty());
    } while (!document.empty());
}

}  // namespace tarnquill
