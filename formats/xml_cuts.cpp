/*
 * Walks an XML document block by block and records the offsets where it may be cut, each with the
 * open elements to replay there. scan drives a state machine: prolog settles the encoding, markup
 * tells the kinds of markup apart, until skips comments, CDATA sections and processing
 * instructions, and start_tag and end_tag keep a stack of open elements. The steps share offset_,
 * the document offset of the byte a step begins at, which moves only after the step returns. A
 * step that returns need_more is run again on the same bytes, so it must leave nothing behind that
 * would count twice.
 */
#include "formats/xml_cuts.h"

#include <array>
#include <cstring>
#include <optional>

namespace tarnquill {
namespace {

// What a step returns when it can't decide before more bytes come.
constexpr std::size_t need_more = static_cast<std::size_t>(-1);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view local_part(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Folds ASCII letters only, whatever the locale, which is enough for the encoding names compared
// here.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An attribute value without a declared type as the parser passes it on: each line end and each other white
// space character one space.
std::string normalised(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // CR LF gives one space, not two. No line break may survive, since the replayed tags have
        // to stay on one line for the reader's line count to hold.
        if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
        out += is_space(value[i]) ? ' ' : value[i];
    }
    return out;
}

// Calls use(name, value, quote) for each attribute of the text after an element's name (or the
// pseudo-attributes of an XML declaration); false where the text isn't a list of attributes.
template <class Use>
bool for_each_attribute(std::string_view text, Use&& use) {
    // The text is read as it is checked, so use may have been called for some attributes before
    // false is returned: callers must then discard what they gathered.
    for (std::size_t p = 0;;) {
        while (p < text.size() && is_space(text[p])) ++p;
        if (p == text.size()) return true;
        const std::size_t name_begin = p;
        while (p < text.size() && !is_space(text[p]) && text[p] != '=') ++p;
        const std::string_view name = text.substr(name_begin, p - name_begin);
        while (p < text.size() && is_space(text[p])) ++p;
        if (name.empty() || p == text.size() || text[p] != '=') return false;
        ++p;
        while (p < text.size() && is_space(text[p])) ++p;
        if (p == text.size() || (text[p] != '"' && text[p] != '\'')) return false;
        const char quote = text[p];
        // Only the quote that opened the value closes it, so the other kind may stand inside.
        const std::size_t value_end = text.find(quote, p + 1);
        if (value_end == std::string_view::npos) return false;
        use(name, text.substr(p + 1, value_end - p - 1), quote);
        p = value_end + 1;
    }
}

// The encoding an XML declaration's pseudo-attributes (the text between "<?xml" and "?>") name, empty when
// they name none; nothing when they can't be read.
std::optional<std::string_view> declared_encoding(std::string_view text) {
    std::string_view encoding;
    const bool read = for_each_attribute(text, [&](std::string_view name, std::string_view value, char) {
        if (name == "encoding") encoding = value;
    });
    if (!read) return std::nullopt;
    return encoding;
}

}  // namespace

std::string replayed_start_tags(const std::vector<XmlOpenElement>& open) {
    std::string text;
    for (std::size_t i = 0; i < open.size(); ++i) {
        text += '<';
        text += open[i].name;
        text += open[i].declarations;
        text += i + 1 == open.size() ? "\n>" : ">";
    }
    return text;
}

// Innermost first: with kml and Document open, this gives "</Document></kml>". Fed after a piece,
// they make its parser confirm that the elements tracked here are the ones really open.
std::string replayed_end_tags(const std::vector<XmlOpenElement>& open) {
    std::string text;
    for (auto element = open.rbegin(); element != open.rend(); ++element) text += "</" + element->name + ">";
    return text;
}

// At least 1, because start_tag relies on a distance of 0 from the last cut being too short.
XmlCutScanner::XmlCutScanner(XmlCutRules rules, std::uint64_t piece_bytes)
    : rules_(rules), piece_bytes_(piece_bytes > 0 ? piece_bytes : 1) {}

std::size_t XmlCutScanner::scan(std::string_view bytes, bool at_end, std::vector<XmlCut>& cuts) {
    std::size_t at = 0;
    while (state_ != State::stopped && at < bytes.size()) {
        std::size_t done = need_more;
        switch (state_) {
            case State::prolog: done = prolog(bytes, at_end); break;
            case State::text:
                if (bytes[at] == '<') {
                    done = markup(bytes, at, at_end, cuts);
                } else {
                    // Text has no length limit: it is given up at once, up to the next "<" or to
                    // the end of the block.
                    const void* next = std::memchr(bytes.data() + at, '<', bytes.size() - at);
                    done = next == nullptr ? bytes.size() - at : static_cast<const char*>(next) - (bytes.data() + at);
                }
                break;
            case State::comment: done = until(bytes, at, "-->"); break;
            case State::cdata: done = until(bytes, at, "]]>"); break;
            case State::instruction: done = until(bytes, at, "?>"); break;
            case State::stopped: break;
        }
        if (done == need_more) break;
        at += done;
        offset_ += done;
    }
    // Once stopped, all bytes count as done with, so the caller keeps none of them, while offset_
    // stays where the scan stopped.
    return stopped() ? bytes.size() : at;
}

// The parsers of later pieces read UTF-8 or US-ASCII as declared; any other encoding, and one that only
// the first bytes give (UTF-16 and UTF-32 with or without a byte-order mark, EBCDIC), stops the cutting.
std::size_t XmlCutScanner::prolog(std::string_view bytes, bool at_end) {
    constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";
    constexpr std::string_view declaration = "<?xml";
    // Nine bytes show a byte-order mark, "<?xml" and the character after it. A shorter document is
    // judged by what it has.
    if (bytes.size() < declaration.size() + byte_order_mark.size() + 1 && !at_end) return need_more;
    const bool marked = bytes.starts_with(byte_order_mark);
    const std::string_view rest = bytes.substr(marked ? byte_order_mark.size() : 0);
    if (!rest.empty() && (rest[0] == '\0' || static_cast<unsigned char>(rest[0]) >= 0x80)) {
        stop();
        return need_more;
    }
    // An ASCII character followed by a zero byte is how UTF-16 with the low byte first begins
    // without a mark.
    if (rest.size() >= 2 && rest[1] == '\0') {
        stop();
        return need_more;
    }
    // White space must follow "<?xml": "<?xml-stylesheet" is an ordinary processing instruction,
    // left to the text state. Only a mark is skipped here, so the result may be 0, a valid count
    // that differs from need_more.
    if (!rest.starts_with(declaration) || rest.size() == declaration.size() || !is_space(rest[declaration.size()])) {
        state_ = State::text;
        return bytes.size() - rest.size();
    }
    const std::size_t end = rest.find("?>");
    if (end == std::string_view::npos) {
        if (at_end || rest.size() > max_tag_bytes) stop();
        return need_more;
    }
    const std::optional<std::string_view> encoding =
        declared_encoding(rest.substr(declaration.size(), end - declaration.size()));
    if (!encoding || !(encoding->empty() || equal_ignoring_case(*encoding, "UTF-8") ||
                       (!marked && equal_ignoring_case(*encoding, "US-ASCII")))) {
        stop();
        return need_more;
    }
    state_ = State::text;
    // The pieces' parsers get this encoding by name, as they don't see the declaration themselves.
    ascii_ = !encoding->empty() && equal_ignoring_case(*encoding, "US-ASCII");
    return bytes.size() - rest.size() + end + 2;
}

std::size_t XmlCutScanner::markup(std::string_view bytes, std::size_t at, bool at_end, std::vector<XmlCut>& cuts) {
    const std::string_view tag = bytes.substr(at);
    if (tag.size() < 2) return need_more;
    switch (tag[1]) {
        case '/': return end_tag(bytes, at);
        case '?':
            state_ = State::instruction;
            // offset_ is still that of the "<", so the length limit in until includes the opening.
            // Returning just the opening's length keeps its characters from serving as part of the
            // terminator, as in "<!-->".
            unit_start_ = offset_;
            return 2;
        case '!': {
            constexpr std::string_view comment = "<!--";
            constexpr std::string_view cdata = "<![CDATA[";
            if (tag.starts_with(comment)) {
                state_ = State::comment;
                unit_start_ = offset_;
                return comment.size();
            }
            if (tag.starts_with(cdata)) {
                state_ = State::cdata;
                unit_start_ = offset_;
                return cdata.size();
            }
            // A block may end within the opening: "<!-" or "<![CD" can still become a comment or a
            // CDATA section, while "<!D" can't.
            if (!at_end && tag.size() < cdata.size() && (comment.starts_with(tag) || cdata.starts_with(tag)))
                return need_more;
            // A DOCTYPE, or markup that has no place in a document's content.
            stop();
            return need_more;
        }
        default: return start_tag(bytes, at, cuts);
    }
}

std::size_t XmlCutScanner::start_tag(std::string_view bytes, std::size_t at, std::vector<XmlCut>& cuts) {
    std::size_t p = at + 1;
    while (p < bytes.size() && !is_space(bytes[p]) && bytes[p] != '/' && bytes[p] != '>') ++p;
    // The name may go on in the next block, so it can't be judged yet.
    if (p == bytes.size()) {
        if (p - at > max_tag_bytes) stop();
        return need_more;
    }
    const std::size_t name_end = p;
    const std::string_view name = bytes.substr(at + 1, name_end - at - 1);
    if (name.empty()) {
        stop();
        return need_more;
    }
    // Asked again while the tag is incomplete, but then too soon after its own cut.
    if (depth_ > 0 && offset_ - last_cut_ >= piece_bytes_ && replayed_bytes_ <= max_replayed_bytes) {
        const std::string_view local = local_part(name);
        // Either no open element holds pieces together, or the single one that does is the
        // innermost, can be replayed and may be split before this child.
        const bool between = holding_ == 0 && rules_.starts_piece(local);
        const bool inside = holding_ == 1 && holds_[depth_ - 1] && replayable_[depth_ - 1] &&
                            rules_.splits != nullptr && rules_.splits(local_part(open_[depth_ - 1].name), local);
        if (between || inside) {
            // Only the first depth_ entries are open; those after them are left over from closed
            // elements. The cut takes a copy, as the stack goes on changing.
            cuts.push_back({offset_, std::vector<XmlOpenElement>(open_.begin(), open_.begin() + depth_), inside});
            last_cut_ = offset_;
        }
    }

    // Most tags close themselves (an FSData file is mostly Vertex elements): only their end is looked for.
    static constexpr auto ends_or_quotes = [] {
        std::array<bool, 256> table{};
        table['>'] = table['"'] = table['\''] = true;
        return table;
    }();
    // A ">" inside a quoted value doesn't end the tag, so each value is skipped whole, from its
    // quote to the matching one.
    for (;;) {
        while (p < bytes.size() && !ends_or_quotes[static_cast<unsigned char>(bytes[p])]) ++p;
        if (p == bytes.size()) break;
        if (bytes[p] == '>') {
            if (p - at > max_tag_bytes) {
                stop();
                return need_more;
            }
            // An element that closes itself never enters the stack, as no end tag will come to
            // take it off.
            if (bytes[p - 1] != '/') open_element(name, declarations_in(bytes.substr(name_end, p - name_end)));
            return p + 1 - at;
        }
        const void* value_end = std::memchr(bytes.data() + p + 1, bytes[p], bytes.size() - p - 1);
        if (value_end == nullptr) break;
        p = static_cast<const char*>(value_end) - bytes.data() + 1;
    }
    // The tag goes on beyond these bytes.
    if (bytes.size() - at > max_tag_bytes) stop();
    return need_more;
}

std::optional<std::string> XmlCutScanner::declarations_in(std::string_view attributes) {
    std::string declarations;
    const bool read = for_each_attribute(attributes, [&](std::string_view name, std::string_view value, char quote) {
        // Other attributes are dropped: from kml with xmlns="u" and id="3", only xmlns="u" is
        // kept, with a space before it. Entity and character references stay as written, for the
        // piece's parser to resolve.
        if (name != "xmlns" && !name.starts_with("xmlns:")) return;
        declarations += ' ';
        declarations += name;
        declarations += '=';
        declarations += quote;
        declarations += normalised(value);
        declarations += quote;
    });
    if (!read) return std::nullopt;
    return declarations;
}

std::size_t XmlCutScanner::end_tag(std::string_view bytes, std::size_t at) {
    const std::size_t end = bytes.find('>', at);
    if (end == std::string_view::npos) {
        if (bytes.size() - at > max_tag_bytes) stop();
        return need_more;
    }
    // White space may stand before the ">" of an end tag, but not before its name.
    std::string_view name = bytes.substr(at + 2, end - at - 2);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    // A parser reports a mismatch.
    if (depth_ == 0 || open_[depth_ - 1].name != name) {
        stop();
        return need_more;
    }
    --depth_;
    // Takes off exactly what open_element added; both must change together. The name appears in
    // both tags, and the brackets and slash make 5 bytes: kml with 10 bytes of declarations counts
    // 2 * 3 + 10 + 5 = 21.
    replayed_bytes_ -= 2 * open_[depth_].name.size() + open_[depth_].declarations.size() + 5;
    holding_ -= holds_[depth_] || !replayable_[depth_] ? 1 : 0;
    return end + 1 - at;
}

std::size_t XmlCutScanner::until(std::string_view bytes, std::size_t at, std::string_view terminator) {
    const std::size_t found = bytes.find(terminator, at);
    const std::size_t end = found == std::string_view::npos ? bytes.size() : found + terminator.size();
    // Measured from the unit's opening, since its earlier bytes may have been given up in previous
    // calls.
    if (offset_ + (end - at) - unit_start_ > max_tag_bytes) {
        stop();
        return need_more;
    }
    if (found != std::string_view::npos) {
        state_ = State::text;
        return end - at;
    }
    // The terminator may begin in the last bytes.
    const std::size_t kept = terminator.size() - 1;
    // For "-->" the last two bytes are kept: of "ab--", "ab" is done with, and "--" is offered
    // again so that a ">" in the next block completes it. The state stays, so the search resumes
    // there.
    return bytes.size() - at > kept ? bytes.size() - at - kept : need_more;
}

void XmlCutScanner::open_element(std::string_view name, std::optional<std::string> declarations) {
    if (depth_ == max_open_elements) {
        stop();
        return;
    }
    // The three vectors grow together and never shrink, so an element at a depth reached before
    // reuses the slot and its strings' memory.
    if (depth_ == open_.size()) {
        open_.emplace_back();
        holds_.push_back(false);
        replayable_.push_back(false);
    }
    XmlOpenElement& element = open_[depth_];
    holds_[depth_] = rules_.holds_together(local_part(name));
    replayable_[depth_] = declarations.has_value();
    element.name.assign(name);
    // The slot may still hold a closed element's declarations, which must not be replayed or
    // counted for this one.
    element.declarations.clear();
    if (declarations) element.declarations = std::move(*declarations);
    // An element that both holds pieces together and can't be replayed counts once, and end_tag
    // takes it off by the same test.
    holding_ += holds_[depth_] || !replayable_[depth_] ? 1 : 0;
    ++depth_;
    replayed_bytes_ += 2 * name.size() + element.declarations.size() + 5;
}

}  // namespace tarnquill
