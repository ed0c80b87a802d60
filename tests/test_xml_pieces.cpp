// XML documents read in pieces on several threads: where the scan cuts them, and that the polygons and the
// first error come out as one parser gives them, whatever the pieces.

#include "base/error.h"
#include "formats/xml_cuts.h"
#include "formats/xml_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::Workers;
using testing::XmlPieces;

// Two halves check XML documents that are cut up and read in pieces. The XmlCutScanner tests feed
// documents to the scanner through cuts_of and compare the places it cuts, the start tags to
// replay there, and whether it stopped. The XmlPieces tests read each document with one worker
// first and take that outcome as the reference, then read it again with three workers and very
// small pieces. Both outcomes must be equal, failures included, and the change in the
// xml_read_counts totals shows which way the pieced reading went.
bool is_polygon(std::string_view local) { return local == "Polygon"; }
// No third function is given here, so with these rules no cut falls inside a polygon;
// CutsInsideTheOnlyPolygonOpen supplies one.
const XmlCutRules fsdata_rules{&is_polygon, &is_polygon};

// Holds a cut as text instead of an offset, so that expected values can be written by hand and a
// failed comparison can be read.
struct Cut {
    std::string before;  // the text right after the cut, up to the end of its tag
    // The start tags of the elements open at the cut, outermost first, as replayed_start_tags
    // writes them. Ordinary attributes are left out, namespace declarations are kept, and a line
    // break stands before the last '>', so one open FSData gives "<FSData\n>".
    std::string replayed;

    bool operator==(const Cut&) const = default;
};

// GoogleTest prints values through operator<<, so a mismatch shows tags instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Cut& cut) { return out << cut.before << " after " << cut.replayed; }

// The cuts the scan finds with the document given in slices of `slice` bytes, each time with what it wasn't
// done with before; a cut's place is shown by the tag it comes before.
std::vector<Cut> cuts_of(const std::string& document, std::size_t slice, bool* stopped = nullptr,
                         std::string* encoding = nullptr) {
    // With 1 as the second argument, the cases below get a cut at each polygon where one is
    // allowed.
    XmlCutScanner scanner(fsdata_rules, 1);
    std::vector<XmlCut> cuts;
    // Holds the bytes given to the scanner that it hasn't finished with. Markup split between two
    // slices stays here until the rest of it arrives.
    std::string pending;
    std::size_t given = 0;
    // The body runs once even for an empty document, so the scanner still gets its final call. The
    // slice must be above zero, or a document with content would never be used up.
    do {
        // The last slice may be shorter: 10 bytes in slices of 3 are given as 3, 3, 3 and 1.
        const std::size_t more = std::min(slice, document.size() - given);
        pending += document.substr(given, more);
        given += more;
        // scan returns how many bytes at the front it is done with, and these are dropped before
        // more are added. Its second argument becomes true with the slice that completes the
        // document.
        pending.erase(0, scanner.scan(pending, given == document.size(), cuts));
    } while (given < document.size());
    if (stopped != nullptr) *stopped = scanner.stopped();
    if (encoding != nullptr) *encoding = scanner.encoding();
    std::vector<Cut> found;
    for (const XmlCut& cut : cuts) {
        // Offsets count from the start of the whole document, not of pending, whose front has been
        // erased along the way.
        const std::string rest = document.substr(cut.offset);
        // If no '>' follows the cut, find gives npos, adding 1 wraps it to 0, and the tag text
        // comes out empty.
        found.push_back({rest.substr(0, rest.find('>') + 1), replayed_start_tags(cut.open)});
    }
    return found;
}

// Three corners of a triangle, with the first not repeated at the end. Cases that need a closed
// ring add that vertex themselves.
const std::string ring =
    "<Vertex lat=\"47\" lon=\"8\"/><Vertex lat=\"47\" lon=\"8.01\"/><Vertex lat=\"47.01\" lon=\"8\"/>";

TEST(XmlCutScanner, CutsBeforePolygonsWhereNoneIsOpenAndNowhereElse) {
    struct Case {
        const char* name;
        std::string document;
        std::vector<Cut> cuts;
    };
    // The cut expected before a plain Polygon directly under FSData.
    const Cut root_cut{"<Polygon>", "<FSData\n>"};
    // Several cases hold near misses of an end mark, such as "-- >", "]] <" and "? >", which must
    // not end the comment, CDATA section or instruction. The replay case shows white space in a
    // kept value: CR LF becomes one space and the tab another, so "g\r\n\tx" is replayed as "g
    // x", while the reference &#10; stays as written.
    const Case cases[] = {
        {"polygons below the document element",
         "<?xml version=\"1.0\"?><FSData><Polygon>" + ring + "</Polygon><Polygon id='2'/></FSData>",
         {root_cut, {"<Polygon id='2'/>", "<FSData\n>"}}},
        {"not the document element itself", "<Polygon>" + ring + "</Polygon>", {}},
        {"not inside a polygon", "<FSData><Polygon><Polygon/></Polygon></FSData>", {root_cut}},
        {"not inside a namespaced polygon",
         "<FSData><x:Polygon xmlns:x='urn:x'><Polygon/></x:Polygon></FSData>",
         {{"<x:Polygon xmlns:x='urn:x'>", "<FSData\n>"}}},
        {"not in a comment", "<FSData><!-- <Polygon> -- ><Polygon/> --></FSData>", {}},
        {"not in CDATA", "<FSData><![CDATA[ <Polygon> ]] <Polygon/> ]]></FSData>", {}},
        {"not in a processing instruction", "<FSData><?note <Polygon> ? > <Polygon/> ?></FSData>", {}},
        {"not in an attribute value", "<FSData><Other a=\"x><Polygon/>\" b='\"><Polygon>'/></FSData>", {}},
        {"after markup that looks like a polygon",
         "<FSData><!----><?p?><![CDATA[]]><Other a='>'/><Polygon/></FSData>",
         {{"<Polygon/>", "<FSData\n>"}}},
        {"namespace declarations of the open elements replayed",
         "<k:FSData xmlns:k=\"urn:k\" other='1' xmlns=\"urn:d\"><Group xmlns:g='urn:&#10;g\r\n\tx' g:a='2'>"
         "<Polygon/></Group></k:FSData>",
         {{"<Polygon/>", "<k:FSData xmlns:k=\"urn:k\" xmlns=\"urn:d\"><Group xmlns:g='urn:&#10;g  x'\n>"}}},
        {"end tags with white space close",
         "<FSData><Group></Group\n><Polygon/></FSData >",
         {{"<Polygon/>", "<FSData\n>"}}},
    };
    for (const Case& c : cases) {
        // Slices of one byte split every tag and end mark at each possible place, slices of three
        // split them at others, and the last size gives the document whole. The cuts must not
        // depend on it.
        for (std::size_t slice : {std::size_t{1}, std::size_t{3}, c.document.size()}) {
            // Starts as the opposite of what is expected, so the check below passes only if
            // cuts_of has written it.
            bool stopped = true;
            EXPECT_EQ(cuts_of(c.document, slice, &stopped), c.cuts) << c.name << ", slices of " << slice;
            EXPECT_FALSE(stopped) << c.name;
        }
    }
}

// Cuts found before the stop are kept, and none may follow it. In the mismatched end tag case the
// first polygon still gives its cut, while the second, after the bad tag, gives none.
TEST(XmlCutScanner, StopsWhereAPieceMightReadOtherwise) {
    struct Case {
        const char* name;
        std::string document;
        std::vector<Cut> cuts;  // before it stops
        const char* encoding;
    };
    const std::string polygons = "<FSData><Polygon/><Polygon/></FSData>";
    const std::vector<Cut> both{{"<Polygon/>", "<FSData\n>"}, {"<Polygon/>", "<FSData\n>"}};
    // With FSData, 301 elements are open when the polygon comes. It would be a proper place for a
    // cut at a lesser depth, so having none shows that the scanner gave up on the way down.
    std::string too_deep = "<FSData>";
    for (int i = 0; i < 300; ++i) too_deep += "<g>";
    too_deep += "<Polygon/>";
    // The UTF-16 case without a mark passes its length, because a std::string made from a bare
    // literal ends at the first zero byte.
    const Case cases[] = {
        {"DOCTYPE", "<!DOCTYPE FSData [<!ENTITY e 'x'>]>" + polygons, {}, "UTF-8"},
        {"Latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?>" + polygons, {}, "UTF-8"},
        {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + polygons, {}, "UTF-8"},
        {"UTF-16 byte-order mark", "\xff\xfe<\0F\0", {}, "UTF-8"},
        {"UTF-16 without a mark", std::string("<\0F\0", 4), {}, "UTF-8"},
        {"US-ASCII after a UTF-8 mark",
         "\xef\xbb\xbf<?xml version='1.0' encoding='US-ASCII'?>" + polygons,
         {},
         "UTF-8"},
        {"a declaration that can't be read", "<?xml version='1.0' encoding=?>" + polygons, {}, "UTF-8"},
        {"mismatched end tag", "<FSData><Polygon/></Other><Polygon/></FSData>", {both[0]}, "UTF-8"},
        {"elements nested too deep", too_deep, {}, "UTF-8"},
        {"DOCTYPE-like markup inside", "<FSData><Polygon/><!ELEMENT x ANY><Polygon/></FSData>", {both[0]}, "UTF-8"},
    };
    for (const Case& c : cases) {
        bool stopped = false;
        std::string encoding;
        EXPECT_EQ(cuts_of(c.document, 2, &stopped, &encoding), c.cuts) << c.name;
        EXPECT_TRUE(stopped) << c.name;
    }
    // Counterparts that must not stop the scan. A declared "utf-8" is reported as "UTF-8",
    // US-ASCII is accepted when no UTF-8 mark precedes it, and "<?xml-stylesheet" is an ordinary
    // instruction although it begins like a declaration.
    const Case read_on[] = {
        {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes'?>" + polygons, both, "UTF-8"},
        {"UTF-8 mark", "\xef\xbb\xbf" + polygons, both, "UTF-8"},
        {"US-ASCII", "<?xml version = '1.0'\n encoding = 'US-ASCII' ?>" + polygons, both, "US-ASCII"},
        {"a processing instruction like a declaration", "<?xml-stylesheet href='a'?>" + polygons, both, "UTF-8"},
    };
    for (const Case& c : read_on) {
        bool stopped = true;
        std::string encoding;
        EXPECT_EQ(cuts_of(c.document, 2, &stopped, &encoding), c.cuts) << c.name;
        EXPECT_FALSE(stopped) << c.name;
        EXPECT_EQ(encoding, c.encoding) << c.name;
    }
}

// With a rule for cutting inside, a polygon is cut before its Vertex children, where it is the only element
// holding pieces together: the pieces on both sides share it.
TEST(XmlCutScanner, CutsInsideTheOnlyPolygonOpen) {
    // The names arrive without their prefix, which is why the Vertex inside x:Polygon gives a cut
    // too.
    const XmlCutRules rules{&is_polygon, &is_polygon, [](std::string_view holding, std::string_view child) {
                                return holding == "Polygon" && child == "Vertex";
                            }};
    // Attribute gives no cut because the rule asks for a Vertex. The nested Polygon and its Vertex
    // give none either, since another polygon is already open around them.
    const std::string document =
        "<FSData><Polygon a='1'><Attribute/><Vertex/><Vertex/><Polygon><Vertex/></Polygon></Polygon>"
        "<x:Polygon xmlns:x='urn:x'><Vertex/></x:Polygon></FSData>";
    XmlCutScanner scanner(rules, 1);
    std::vector<XmlCut> cuts;
    scanner.scan(document, true, cuts);
    std::vector<std::string> found;
    for (const XmlCut& cut : cuts) {
        // Eight characters are enough to tell the tags apart: "<Polygon", "<Vertex/" and
        // "<x:Polyg". The word "inside" marks cuts that leave a polygon shared by the pieces on
        // both sides.
        found.push_back(std::string(cut.inside ? "inside " : "") + document.substr(cut.offset, 8) + " after " +
                        replayed_start_tags(cut.open));
    }
    EXPECT_EQ(found,
              (std::vector<std::string>{"<Polygon after <FSData\n>", "inside <Vertex/ after <FSData><Polygon\n>",
                                        "inside <Vertex/ after <FSData><Polygon\n>", "<x:Polyg after <FSData\n>",
                                        "inside <Vertex/ after <FSData><x:Polygon xmlns:x='urn:x'\n>"}));
}

// Markup longer than a piece's parser takes in well stops the cutting, however the bytes come; shorter markup
// of the same kinds doesn't.
TEST(XmlCutScanner, LongMarkupStops) {
    // The value alone is as long as the limit, so the markup written around it takes each case
    // past it.
    const std::string value(XmlCutScanner::max_tag_bytes, 'x');
    const std::string polygons = "<Polygon/><Polygon/>";
    const Cut cut{"<Polygon/>", "<FSData\n>"};
    struct Case {
        const char* name;
        std::string markup;
    };
    const Case cases[] = {
        {"start tag", "<Group note=\"" + value + "\" other='>'/>"},
        {"comment", "<!--" + value + "-->"},
        {"CDATA section", "<![CDATA[" + value + "]]>"},
        {"processing instruction", "<?pi " + value + "?>"},
    };
    for (const Case& c : cases) {
        // Two polygons stand on each side of the long markup: those before it must give their
        // cuts, those after it must not.
        const std::string document = "<FSData>" + polygons + c.markup + polygons + "</FSData>";
        for (std::size_t slice : {std::size_t{1000}, document.size()}) {
            bool stopped = false;
            EXPECT_EQ(cuts_of(document, slice, &stopped), (std::vector<Cut>{cut, cut})) << c.name;
            EXPECT_TRUE(stopped) << c.name;
        }
        std::string shorter = c.markup;
        // Keeps the first 100 characters of the value and removes the rest, leaving the markup
        // around it as it was. This needs max_tag_bytes to be at least 100, as the subtraction is
        // unsigned.
        shorter.erase(shorter.find(value) + 100, value.size() - 100);
        bool stopped = true;
        // All four polygons give a cut now, the two after the markup included.
        EXPECT_EQ(cuts_of("<FSData>" + polygons + shorter + polygons + "</FSData>", 10, &stopped).size(), 4u) << c.name;
        EXPECT_FALSE(stopped) << c.name;
    }
}

// ---- Reading in pieces

struct Outcome {
    std::vector<std::string> wkt;
    // The text of the Error thrown, or empty if the reading succeeded. It is compared in full, so
    // a failure found in a piece has to be worded exactly as one parser words it.
    std::string error;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    for (const std::string& wkt : outcome.wkt) out << wkt << "; ";
    return out << outcome.error;
}

using Reader = PolygonList (*)(std::string_view);

// read finishes before the first polygon is added, so a failure in it leaves wkt empty and only
// the message counts. Only Error is caught; other exceptions pass on to the test.
Outcome outcome_of(Reader read, const std::string& document) {
    Outcome outcome;
    try {
        for (const Geometry& g : read(document)) outcome.wkt.push_back(testing::to_wkt(g.get()));
    } catch (const Error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// How a document cut at every polygon is read: all in pieces, in pieces up to the one that fails and from there
// by one parser, or by one parser from the start.
enum class Read { in_pieces, then_on, as_a_whole };

struct Reading {
    const char* name;
    Reader read;
    std::string document;
    // Checked only with pieces of one byte. With larger pieces just the outcome is compared, since
    // how many cuts there are then depends on the document's size.
    Read expected;
};

// Reads each document with one parser, then in pieces on several threads, pieces from a polygon each to a
// few: the same polygons or the same failure.
void expect_read_as_one_parser_reads(const std::vector<Reading>& readings) {
    for (const Reading& r : readings) {
        Outcome plain;
        {
            // The block ends the life of this object before the one for several workers is made.
            const Workers one(1);
            plain = outcome_of(r.read, r.document);
        }
        // A generated FSData polygon takes 132 bytes at longitudes below 10, so a piece size of 1
        // cuts at each polygon while 200 lets pieces hold more than one.
        for (std::size_t piece_bytes : {std::size_t{1}, std::size_t{200}}) {
            // Both objects are named so that they live until the end of the pass; unnamed
            // temporaries would be gone before the reading starts.
            const Workers several(3);
            const XmlPieces pieces(piece_bytes);
            // The counts are running totals that earlier readings have already raised, so only the
            // difference across this one reading means anything. Nothing else may read XML between
            // the two snapshots.
            const XmlReadCounts before = xml_read_counts();
            EXPECT_EQ(outcome_of(r.read, r.document), plain) << r.name << ", pieces of " << piece_bytes;
            const XmlReadCounts after = xml_read_counts();
            if (piece_bytes == 1) {
                // No piece joined means one parser read it all. If pieces were joined, an
                // unchanged read_on means they sufficed, and a raised one means that one parser
                // took over partway.
                const Read read = after.pieces_joined == before.pieces_joined ? Read::as_a_whole
                                  : after.read_on == before.read_on           ? Read::in_pieces
                                                                              : Read::then_on;
                EXPECT_EQ(read, r.expected) << r.name;
            }
        }
    }
}

std::string fsdata_polygon(double lon, const std::string& extra = "") {
    const std::string west = std::to_string(lon);
    const std::string east = std::to_string(lon + 0.01);
    return "<Polygon" + extra + ">\n  <Vertex lat=\"47\" lon=\"" + west + "\"/>\n  <Vertex lat=\"47\" lon=\"" + east +
           "\"/>\n  <Vertex lat=\"47.01\" lon=\"" + east + "\"/>\n</Polygon>\n";
}

// Polygons stand 0.1 apart and are 0.01 wide, so each number has its own place: a count of 2 from
// 5 gives longitudes 0.5 and 0.6. Callers pass different starts so that polygons joined in the
// wrong order would show in the outcome.
std::string fsdata_polygons(int count, int from = 0) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += fsdata_polygon(i * 0.1);
    return text;
}

// The prolog can be replaced to put a DOCTYPE, another encoding or a byte-order mark in front of
// the same content.
std::string fsdata(const std::string& content, const std::string& prolog = "<?xml version=\"1.0\"?>\n") {
    return prolog + "<FSData version=\"9.0\">\n" + content + "</FSData>\n";
}

TEST(XmlPieces, FsDataReadAsOneParserReadsIt) {
    // The first Vertex lacks lon and the second is complete.
    const std::string bad_vertex = "<Polygon><Vertex lat=\"47\"/><Vertex lat=\"47\" lon=\"8\"/></Polygon>\n";
    // The unreadable latitude comes on a later line, after three good polygons, so the converted
    // line ends lie both before the failing piece and within it.
    const std::string crlf_polygons = [] {
        std::string text = fsdata(fsdata_polygons(3) + "<Polygon>\n<Vertex lat=\"x\" lon=\"1\"/></Polygon>");
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf;
    }();
    // The same failing document with a lone CR for each line end.
    std::string cr_polygons = fsdata(fsdata_polygons(3) + "<Polygon>\n<Vertex lat=\"x\" lon=\"1\"/></Polygon>");
    for (char& c : cr_polygons) c = c == '\n' ? '\r' : c;
    // DOCTYPE, Latin-1 and UTF-16 documents stop the scan before its first cut, hence as_a_whole;
    // other failing documents yield pieces first, hence then_on. In the truncated case the 50
    // bytes removed are the 10 of the FSData end, the 11 of the polygon's end and 29 of its last
    // Vertex line, so the text breaks off just after "<Vertex ". Polygons with many vertices are
    // there to be split between pieces and joined again, even with other elements or a whole
    // polygon among the vertices.
    std::vector<Reading> readings = {
        {"plain", &read_xml_text, fsdata(fsdata_polygons(12)), Read::in_pieces},
        {"in groups with namespaces", &read_xml_text,
         fsdata("<Group xmlns:x=\"urn:x\"><Deeper xmlns:y='urn:y'>" + fsdata_polygons(3) +
                "<Polygon><x:Note y:a='1'/><Vertex lat='47' lon='1'/><Vertex lat='47' lon='1.1'/>"
                "<Vertex lat='47.1' lon='1'/></Polygon><x:Polygon>" +
                ring + "</x:Polygon>" + fsdata_polygons(2, 5) + "</Deeper></Group>"),
         Read::in_pieces},
        {"a default namespace part of the way", &read_xml_text,
         fsdata(fsdata_polygons(2) + "<Group xmlns=\"urn:g\">" + fsdata_polygons(3, 2) + "</Group>" +
                fsdata_polygons(2, 5)),
         Read::in_pieces},
        {"prefixes declared on the polygons", &read_xml_text,
         fsdata(fsdata_polygons(2) + fsdata_polygon(3, " xmlns:z='urn:z' z:a='1'") + fsdata_polygons(2, 4)),
         Read::in_pieces},
        {"markup holding polygon text", &read_xml_text,
         fsdata(fsdata_polygons(2) + "<!-- <Polygon>" + ring + "</Polygon> -->\n<![CDATA[<Polygon>]]>" +
                "<?pi <Polygon> ?><Other a=\"x>&lt;Polygon>\"/>" + fsdata_polygons(2, 2)),
         Read::in_pieces},
        {"nested polygons", &read_xml_text,
         fsdata(fsdata_polygons(2) + "<Polygon>" + ring + fsdata_polygons(2, 3) + "</Polygon>" + fsdata_polygons(2, 6)),
         Read::in_pieces},
        {"a DOCTYPE with an entity", &read_xml_text,
         fsdata(fsdata_polygons(2) +
                    "<Polygon><Vertex lat=\"&lat;\" lon=\"1\"/><Vertex lat=\"&lat;\" lon=\"1.1\"/>"
                    "<Vertex lat=\"47.1\" lon=\"1\"/></Polygon>" +
                    fsdata_polygons(2, 3),
                "<!DOCTYPE FSData [<!ENTITY lat \"47\">]>"),
         Read::as_a_whole},
        {"Latin-1", &read_xml_text,
         fsdata(fsdata_polygons(2) + fsdata_polygon(3, " name=\"\xe9t\xe9\"") + fsdata_polygons(2, 4),
                "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
         Read::as_a_whole},
        {"US-ASCII", &read_xml_text, fsdata(fsdata_polygons(4), "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>"),
         Read::in_pieces},
        {"US-ASCII with a byte beyond it", &read_xml_text,
         fsdata(fsdata_polygons(3) + fsdata_polygon(3, " name=\"\xc3\xa9\"") + fsdata_polygons(2, 4),
                "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>"),
         Read::then_on},
        {"byte-order mark", &read_xml_text, fsdata(fsdata_polygons(4), "\xef\xbb\xbf"), Read::in_pieces},
        {"UTF-16", &read_xml_text, std::string("\xff\xfe<\0F\0/\0>\0", 10), Read::as_a_whole},
        {"Vertex without lon in the first polygon", &read_xml_text, fsdata(bad_vertex + fsdata_polygons(4)),
         Read::then_on},
        {"Vertex without lon in a middle piece", &read_xml_text,
         fsdata(fsdata_polygons(4) + bad_vertex + fsdata_polygons(4, 4)), Read::then_on},
        {"Vertex without lon in the last piece", &read_xml_text, fsdata(fsdata_polygons(4) + bad_vertex),
         Read::then_on},
        {"not a number after characters of several bytes on the line", &read_xml_text,
         fsdata(fsdata_polygons(3) +
                "<Other name='\xc3\xa4\xe2\x82\xac\xf0\x9f\x8c\x8a'/> <Polygon name='\xc3\xb6'> "
                "<Vertex lat=\"47\" lon=\"\xc3\xa4\"/></Polygon>" +
                fsdata_polygons(2, 4)),
         Read::then_on},
        {"CR LF line ends", &read_xml_text, crlf_polygons, Read::then_on},
        {"CR line ends", &read_xml_text, cr_polygons, Read::then_on},
        {"mismatched tag in a middle piece", &read_xml_text,
         fsdata(fsdata_polygons(4) + "<Polygon><Group></Polygon></Group>" + fsdata_polygons(4, 4)), Read::then_on},
        {"a polygon's end tag missing", &read_xml_text,
         fsdata(fsdata_polygons(4) + "<Polygon>" + ring + fsdata_polygons(4, 4)), Read::then_on},
        {"'<' in an attribute value", &read_xml_text,
         fsdata(fsdata_polygons(4) + fsdata_polygon(4, " name='a<b'") + fsdata_polygons(2, 5)), Read::then_on},
        {"invalid UTF-8 between polygons", &read_xml_text, fsdata(fsdata_polygons(4) + "\xff" + fsdata_polygons(2, 4)),
         Read::then_on},
        {"text after the document element", &read_xml_text, fsdata(fsdata_polygons(4)) + "<FSData/>", Read::then_on},
        {"truncated", &read_xml_text, fsdata(fsdata_polygons(6)).substr(0, fsdata(fsdata_polygons(6)).size() - 50),
         Read::then_on},
        {"long polygons with other elements among their vertices", &read_xml_text,
         fsdata(fsdata_polygons(2) + "<Polygon><Attribute/>" + ring + "<Attribute/>" + ring + "<Inner>" + ring +
                "</Inner>" + ring + "</Polygon><x:Polygon xmlns:x='urn:x'>" + ring + "</x:Polygon>" +
                fsdata_polygons(2, 2)),
         Read::in_pieces},
        {"a polygon inside a long one", &read_xml_text,
         fsdata(fsdata_polygons(2) + "<Polygon>" + ring + fsdata_polygon(5) + ring + "</Polygon>" +
                fsdata_polygons(2, 2)),
         Read::in_pieces},
        {"a polygon too short once its pieces are joined", &read_xml_text,
         fsdata(fsdata_polygons(3) + "<Polygon>\n<Vertex lat='47' lon='1'/>\n<Vertex lat='47' lon='2'/></Polygon>" +
                fsdata_polygons(2, 3)),
         Read::then_on},
        {"a long polygon closed by its last vertex", &read_xml_text,
         fsdata("<Polygon>" + ring + "<Vertex lat=\"47\" lon=\"8\"/></Polygon>" + fsdata_polygons(2)), Read::in_pieces},
        {"a Vertex without lat in the third piece of a polygon", &read_xml_text,
         fsdata(fsdata_polygons(2) + "<Polygon>" + ring + "<Vertex lon='3'/>" + ring + "</Polygon>"), Read::then_on},
        {"a long polygon cut off", &read_xml_text, fsdata(fsdata_polygons(2)) + "<Polygon>" + ring + ring,
         Read::then_on},
        {"an undeclared prefix in a middle piece", &read_xml_text,
         fsdata(fsdata_polygons(4) + fsdata_polygon(4, " q:a='1'") + fsdata_polygons(2, 5)), Read::then_on},
    };
    expect_read_as_one_parser_reads(readings);
}

// Files are read in pieces the same way, each piece's parser reading its own stretch of the file.
TEST(XmlPieces, FilesReadAsOneParserReadsThem) {
    const testing::TempDir dir;
    const std::string path = dir.file("in.xml");
    const std::string bad_number = "<Polygon><Vertex lat=\"47\" lon=\"east\"/></Polygon>\n";
    // One document succeeds; the other fails after ten good polygons.
    for (const std::string& document :
         {fsdata(fsdata_polygons(20)), fsdata(fsdata_polygons(10) + bad_number + fsdata_polygons(10, 10))}) {
        testing::write_file(path, document);
        Outcome plain;
        {
            const Workers one(1);
            // outcome_of hands its second argument to the reader untouched, so here it carries the
            // path instead of the XML. The lambda captures nothing, which lets it convert to the
            // Reader function pointer.
            plain = outcome_of([](std::string_view file) { return read_xml(std::string(file)); }, path);
        }
        const Workers several(3);
        const XmlPieces pieces(1);
        const XmlReadCounts before = xml_read_counts();
        EXPECT_EQ(outcome_of([](std::string_view file) { return read_xml(std::string(file)); }, path), plain);
        // Holds for the failing file as well, since pieces with good polygons come before the bad
        // one. Without this check, a file read by one parser from the start would pass unnoticed.
        EXPECT_GT(xml_read_counts().pieces_joined, before.pieces_joined);
    }
}

// KML positions are written longitude first, and the ring repeats its first position at the end:
// 0.3 gives "0.300000,47 0.310000,47 0.310000,47.01 0.300000,47".
std::string kml_polygon(double lon) {
    const std::string west = std::to_string(lon);
    const std::string east = std::to_string(lon + 0.01);
    return "<Polygon><outerBoundaryIs><LinearRing><coordinates>" + west + ",47 " + east + ",47 " + east + ",47.01 " +
           west + ",47</coordinates></LinearRing></outerBoundaryIs></Polygon>";
}

// Each placemark's name is its number, and its polygon stands at a tenth of that number, so
// different starts give different polygons.
std::string placemarks(int count, int from = 0) {
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "<Placemark><name>" + std::to_string(i) + "</name>" + kml_polygon(i * 0.1) + "</Placemark>\n";
    return text;
}

std::string kml(const std::string& content) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">"
           "<Document>\n" +
           content + "</Document></kml>\n";
}

TEST(XmlPieces, KmlReadAsOneParserReadsIt) {
    // Nests that each share 600,000 positions: the second passes the bound over the whole document.
    const std::string shared_ring = [] {
        std::string text = "<coordinates>";
        for (int i = 0; i < 100'000; ++i) text += "8,47 ";
        return text + "</coordinates>";
    }();
    std::string nests;
    // Seven polygons are opened around the ring, so six of them hold it through a polygon inside,
    // which gives the 6 × 100,000 shared positions. One nest stays within the bound and two
    // together pass it, so the sharing has to be summed across pieces. The placemarks before each
    // nest are numbered 0 and 1, then 10 and 11.
    for (int nest = 0; nest < 2; ++nest) {
        nests += placemarks(2, 10 * nest);
        for (int depth = 0; depth < 7; ++depth) nests += "<Polygon>";
        nests += shared_ring;
        for (int depth = 0; depth < 7; ++depth) nests += "</Polygon>";
    }
    // In the truncated case the last 120 bytes hold 86 bytes of end tags and line breaks and the
    // final 34 characters of the last ring, so the text ends within the second position, at
    // "0.400000,47 0.41".
    const std::vector<Reading> readings = {
        {"placemarks", &read_kml_text, kml(placemarks(12)), Read::in_pieces},
        {"polygons of a multi-geometry", &read_kml_text,
         kml(placemarks(2) + "<Placemark><MultiGeometry>" + kml_polygon(3) + kml_polygon(4) + kml_polygon(5) +
             "</MultiGeometry></Placemark>" + placemarks(2, 6)),
         Read::in_pieces},
        {"prefixed elements", &read_kml_text,
         "<k:kml xmlns:k='http://www.opengis.net/kml/2.2'><k:Document><k:Placemark><k:Polygon><k:outerBoundaryIs>"
         "<k:LinearRing><k:coordinates>8,47 8.01,47 8.01,47.01</k:coordinates></k:LinearRing></k:outerBoundaryIs>"
         "</k:Polygon></k:Placemark><k:Placemark><k:Polygon><k:outerBoundaryIs><k:LinearRing><k:coordinates>9,47 "
         "9.01,47 9.01,47.01</k:coordinates></k:LinearRing></k:outerBoundaryIs></k:Polygon></k:Placemark>"
         "</k:Document></k:kml>",
         Read::in_pieces},
        {"polygons of other namespaces and names", &read_kml_text,
         kml(placemarks(2) + "<gx:LatLonQuadPolygon xmlns:gx='http://www.google.com/kml/ext/2.2'>" + kml_polygon(3) +
             "<coordinates>1,1 1.1,1 1.1,1.1</coordinates></gx:LatLonQuadPolygon>" + placemarks(2, 4)),
         Read::in_pieces},
        {"nested polygons share rings", &read_kml_text,
         kml(placemarks(2) + "<Polygon><coordinates>1,1 1.1,1 1.1,1.1</coordinates>" + kml_polygon(3) + kml_polygon(4) +
             "</Polygon>" + placemarks(2, 5)),
         Read::in_pieces},
        {"nests sharing more than the bound in all", &read_kml_text, kml(nests), Read::then_on},
        {"a ring too short in a middle piece", &read_kml_text,
         kml(placemarks(3) + "<Placemark><Polygon><coordinates>1,1 2,2</coordinates></Polygon></Placemark>" +
             placemarks(3, 4)),
         Read::then_on},
        {"truncated in a ring", &read_kml_text, kml(placemarks(5)).substr(0, kml(placemarks(5)).size() - 120),
         Read::then_on},
    };
    expect_read_as_one_parser_reads(readings);
}

}  // namespace
}  // namespace tarnquill
