#pragma once

#include "formats/xml_cuts.h"

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnquill {

// An element name as the namespace-aware parser gives it: the namespace name (empty when the element is in
// no namespace) and the local name.
struct XmlName {
    std::string_view ns;
    std::string_view local;
};

class XmlStream;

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
    // "line L, column C" of the event being handled in the file, for messages about the file's content.
    std::string location() const;

private:
    friend class XmlStream;
    const XmlStream* stream_ = nullptr;
};

// A format's handler that can also read a document cut into pieces, each piece by a handler of its own on a
// thread of its own, and join what those read, in document order, to what it read itself.
//
// A piece begins where the format's cut rules allow. A piece's handler first gets the start tags of the
// elements open there, outermost first, with their names and namespace declarations and no other attributes,
// between replaying(true) and replaying(false); from there on it must do what this handler would do at that
// place of the whole document. A piece that isn't the last gets the end tags of the elements open where it
// ends after closing_piece(): they close the piece and end nothing of the document. Where a piece begins
// inside the innermost of those elements (a cut inside, see XmlCutRules), its handler continues what the
// piece before left open there; this handler too, reading on from such a piece, goes on inside it.
class XmlPieceHandler : public XmlHandler {
public:
    virtual XmlCutRules cut_rules() const = 0;
    // A handler for a piece, which keeps what it reads; begins_inside for a piece that begins inside.
    virtual std::unique_ptr<XmlPieceHandler> piece_handler(bool begins_inside) const = 0;
    virtual void replaying(bool) {}
    virtual void closing_piece() {}
    // Takes on what a piece's handler read, after what this one holds; false, taking nothing, where it isn't
    // what this handler would have read there (where a bound over the whole document is passed): the piece is
    // then read again, by this handler.
    virtual bool join(XmlPieceHandler& piece) = 0;
};

XmlName split_xml_name(const XML_Char* qualified);

// Streams the file through expat. External entities are never loaded. A file that can't be read or isn't
// well-formed fails with an Error giving the parser's message, line and column.
//
// With several worker threads the file is read in pieces of a few MB by parsers of their own at once, the
// pieces' handlers joined to `handler` in document order (see XmlPieceHandler); where the reader can't be
// sure that a piece's parser reads what the document's parser would (see XmlCutScanner), and from any piece
// that fails on, `handler` reads on by itself. Either way the handler gets what one parser gives, and the
// reading fails with that parser's first error, at its place in the file.
void read_xml_file(const std::string& path, XmlPieceHandler& handler);

// The same for a document held in memory (tests and fuzzing).
void read_xml_document(std::string_view document, XmlPieceHandler& handler);

// Puts the next bytes of a document into buffer, at most capacity of them, and returns how many: 0 only at the
// document's end. May throw.
using XmlByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// Streams a document through expat in large chunks as the source gives them, with one parser: a source that
// isn't a file can't be cut. A document that isn't well-formed fails with an Error giving source_name as it
// stands ("\"lakes.kml\""), the parser's message, line and column.
void read_xml_stream(const XmlByteSource& read, const std::string& source_name, XmlHandler& handler);

// Sets the least size of a piece, for tests that cut small documents into many; 0 returns to the reader's own.
void force_xml_piece_bytes(std::size_t bytes);
// What the readers did so far in this process, for tests and benchmarks: the pieces read on their own and
// joined, and the times a document's handler read on by itself after cutting had begun (from the start when
// no piece was joined).
struct XmlReadCounts {
    std::uint64_t pieces_joined = 0;
    std::uint64_t read_on = 0;
};
XmlReadCounts xml_read_counts();

}  // namespace tarnquill
