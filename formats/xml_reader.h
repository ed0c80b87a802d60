#pragma once

#include <expat.h>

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

// Streams the file through expat in large chunks. External entities are never loaded. A file that can't be
// read or isn't well-formed fails with an Error giving the parser's message, line and column.
void read_xml_file(const std::string& path, XmlHandler& handler);

// The same for a document held in memory (tests and fuzzing).
void read_xml_text(std::string_view document, XmlHandler& handler);

}  // namespace tarnquill
