#pragma once

#include <expat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarnquill {

// An element name as the namespace-aware parser gives it: the namespace name (empty when the element is in
// no namespace) and the local name.
struct XmlName {
    std::string_view ns;
    std::string_view local;
};

// Receives the parse events of one document. A handler may throw: the exception is kept, the parser
// stopped, and the exception rethrown once the parser has returned.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    // attributes: name, value, name, value, ..., null; names are split like element names.
    virtual void start_element(XmlName name, const XML_Char** attributes) = 0;
    virtual void end_element(XmlName name) = 0;
    virtual void characters(std::string_view text) = 0;

protected:
    // "line L, column C" of the event being handled, for messages about the file's content.
    std::string location() const;

private:
    friend class XmlStream;
    XML_Parser parser_ = nullptr;
};

XmlName split_xml_name(const XML_Char* qualified);

// Puts the next bytes of a document into buffer, at most capacity of them, and returns how many: 0 only at the
// document's end. May throw.
using XmlByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// Streams a document through expat in large chunks as the source gives them. External entities are never
// loaded. A document that isn't well-formed fails with an Error giving source_name as it stands ("\"lakes.kml\""),
// the parser's message, line and column.
void read_xml_stream(const XmlByteSource& read, const std::string& source_name, XmlHandler& handler);

// The same for a file, telling the progress its bytes make; one that can't be read fails with an Error.
void read_xml_file(const std::string& path, XmlHandler& handler);

// The same for a document held in memory (tests and fuzzing).
void read_xml_text(std::string_view document, XmlHandler& handler);

}  // namespace tarnquill
