#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill {

// Which start tags a document may be cut before, so that its pieces can be read by parsers of their own: before
// a start tag whose local name starts_piece accepts, unless an element whose local name holds_together names is
// open around it. Where splits is given, a long element that holds pieces together may also be cut inside,
// before a child that splits accepts (the local names of the element and of the child), when it is the only one
// holding them together and the innermost open element: the pieces on either side then share it.
struct XmlCutRules {
    bool (*starts_piece)(std::string_view local_name);
    bool (*holds_together)(std::string_view local_name);
    bool (*splits)(std::string_view holding_name, std::string_view child_name) = nullptr;
};

// An element open where a piece begins: its qualified name and its namespace declarations as attribute text
// (` xmlns:k="..."`, white space in the values as the parser normalises it), all that a parser needs of it to
// read the piece as it reads it in the whole document.
struct XmlOpenElement {
    std::string name;
    std::string declarations;
};

// A place to cut: the byte it comes before and the elements open there, the document element first; inside
// when the innermost of them holds pieces together and goes on in the piece after the cut.
struct XmlCut {
    std::uint64_t offset = 0;
    std::vector<XmlOpenElement> open;
    bool inside = false;
};

// The start tags of the open elements for a piece's parser: on one line, the last one ended by a line break
// within the tag, so that the piece's own text starts on the parser's second line, after the tag's ">".
std::string replayed_start_tags(const std::vector<XmlOpenElement>& open);
// Their end tags, for a piece that isn't the last one.
std::string replayed_end_tags(const std::vector<XmlOpenElement>& open);

// Finds the places to cut a document as its bytes come by: it knows comments, CDATA sections, processing
// instructions and attribute values, where a start tag is no start tag, and tracks the open elements. It
// stops for good, finding no more places, wherever a parser of a piece might read something else than the
// document's parser does: a document in another encoding than UTF-8 or US-ASCII, a DOCTYPE (whose entities and
// defaults the pieces wouldn't know), markup it doesn't expect (a parser then reports the damage), elements
// nested too deep; and at markup too long for a piece's parser to take in well (see max_tag_bytes).
class XmlCutScanner {
public:
    // Cuts are at least piece_bytes apart (and piece_bytes from the start).
    XmlCutScanner(XmlCutRules rules, std::uint64_t piece_bytes);

    // Scans the bytes that follow those it is done with; at_end says that no more follow. Returns how many of
    // them it is done with now, at most a few kB short of all of them: the caller gives the rest again, with
    // the bytes that follow. Appends the cuts found to cuts.
    std::size_t scan(std::string_view bytes, bool at_end, std::vector<XmlCut>& cuts);

    bool stopped() const { return state_ == State::stopped; }
    // The encoding the document declares, as the pieces' parsers take it: "UTF-8" or "US-ASCII".
    const char* encoding() const { return ascii_ ? "US-ASCII" : "UTF-8"; }

    // What is replayed is bounded, so that the start of each piece costs little.
    static constexpr std::size_t max_open_elements = 256;
    static constexpr std::size_t max_replayed_bytes = 1 << 16;
    // A longer tag, comment, CDATA section or processing instruction stops the cutting: a piece's parser, which
    // takes its bytes in blocks, would read such a unit again with each block, as one parser reading the whole
    // file in larger ones does less often.
    static constexpr std::size_t max_tag_bytes = 1 << 16;

private:
    enum class State { prolog, text, comment, cdata, instruction, stopped };

    // Each returns the bytes it is done with from `at`, or 0 when it needs more of them to decide.
    std::size_t prolog(std::string_view bytes, bool at_end);
    std::size_t markup(std::string_view bytes, std::size_t at, bool at_end, std::vector<XmlCut>& cuts);
    std::size_t start_tag(std::string_view bytes, std::size_t at, std::vector<XmlCut>& cuts);
    std::size_t end_tag(std::string_view bytes, std::size_t at);
    std::size_t until(std::string_view bytes, std::size_t at, std::string_view terminator);

    // The namespace declarations among a complete start tag's attributes (the text after its name); nothing
    // where the tag isn't as expected, as its element then can't be replayed.
    static std::optional<std::string> declarations_in(std::string_view attributes);
    // An element whose declarations aren't known can't be replayed, so no piece begins inside it.
    void open_element(std::string_view name, std::optional<std::string> declarations);
    void stop() { state_ = State::stopped; }

    XmlCutRules rules_;
    std::uint64_t piece_bytes_;
    State state_ = State::prolog;
    bool ascii_ = false;
    // Offset of the first byte not done with, and of the last cut (0 for the document's start).
    std::uint64_t offset_ = 0;
    std::uint64_t last_cut_ = 0;
    // The open elements are the first depth_; those after them keep their room for the next ones.
    std::vector<XmlOpenElement> open_;
    std::size_t depth_ = 0;
    // Open elements that hold pieces together or can't be replayed, and the bytes the open ones replay as.
    std::size_t holding_ = 0;
    std::vector<bool> holds_;
    std::vector<bool> replayable_;
    std::size_t replayed_bytes_ = 0;
    // Where the comment, CDATA section or processing instruction being scanned began.
    std::uint64_t unit_start_ = 0;
};

}  // namespace tarnquill
