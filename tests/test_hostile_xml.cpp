// Hostile and broken XML files: each is read, or fails with a clear message, quickly and in bounded memory;
// nothing of a local file that an entity names ever comes out.

#include "base/error.h"
#include "fake_port.h"
#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "processing/run.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::blowup_seconds;
using testing::failure_of;
using testing::FakePort;
using testing::PeakMemory;
using testing::processor_seconds;
using testing::processor_seconds_since;
using testing::TempDir;

using Reader = PolygonList (*)(std::string_view);

struct Format {
    const char* name;
    Reader read;
    // A document of one polygon whose outline is `ring_text` (FSData: Vertex elements, KML: tuples).
    std::function<std::string(const std::string& prolog, const std::string& ring_text)> document;
    std::string ring;
};

std::string vertex(const std::string& lon, const std::string& lat) {
    return "<Vertex lat=\"" + lat + "\" lon=\"" + lon + "\"/>";
}

const Format fsdata{"FSData", &read_xml_text,
                    [](const std::string& prolog, const std::string& ring) {
                        return prolog + "<FSData><Polygon>" + ring + "</Polygon></FSData>";
                    },
                    vertex("8", "47") + vertex("8.01", "47") + vertex("8.01", "47.01")};
const Format kml{"KML", &read_kml_text,
                 [](const std::string& prolog, const std::string& ring) {
                     return prolog + "<kml><Placemark><Polygon><coordinates>" + ring +
                            "</coordinates></Polygon></Placemark></kml>";
                 },
                 "8,47 8.01,47 8.01,47.01"};
const Format formats[] = {fsdata, kml};

// The failure of reading a document with one parser, which reading it in pieces of a polygon each on several
// threads must meet too.
std::string failure_in_pieces_too(Reader read, const std::string& document) {
    std::string plain;
    {
        const testing::Workers one(1);
        plain = failure_of([&] { read(document); });
    }
    const testing::Workers several(3);
    const testing::XmlPieces pieces(1);
    EXPECT_EQ(failure_of([&] { read(document); }), plain);
    return plain;
}

// Billion laughs: ten entities, each ten of the one before, expand to 10^9 copies of the first.
std::string billion_laughs_prolog() {
    std::string dtd = "<!DOCTYPE d [<!ENTITY e0 \"8,47 \">";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    return dtd + "]>";
}

TEST(HostileXml, EntityExpansionFailsFastInBoundedMemory) {
    const std::string laughs = billion_laughs_prolog();
    // One entity of 64 KiB used 20,000 times: no nesting, still about a gigabyte.
    const std::string wide = "<!DOCTYPE d [<!ENTITY w \"" + std::string(1 << 16, ' ') + "\">]>";
    std::string wide_uses;
    for (int i = 0; i < 20000; ++i) wide_uses += "&w;";
    struct Case {
        const char* name;
        std::string prolog;
        std::string ring;
    };
    for (const Format& format : formats) {
        const Case cases[] = {
            {"nested entities in the ring", laughs, "&e9;"},
            {"nested entities in an attribute", laughs, format.read == &read_xml_text ? vertex("&e9;", "1") : "&e9;"},
            {"one wide entity used often", wide, wide_uses},
        };
        for (const Case& c : cases) {
            const std::string document = format.document(c.prolog, c.ring);
            const PeakMemory memory;
            const double start = processor_seconds();
            const std::string message = failure_in_pieces_too(format.read, document);
            EXPECT_LT(processor_seconds_since(start), blowup_seconds) << format.name << ", " << c.name;
            EXPECT_NE(message.find("XML error in the document at line 1"), std::string::npos) << message;
            EXPECT_NE(message.find("amplification"), std::string::npos)
                << format.name << ", " << c.name << ": " << message;
            if (memory.available()) {
                EXPECT_LT(memory.growth_mib(), 200) << format.name << ", " << c.name;
            }
        }
    }
}

// Entities that name a local file, in every place they can stand, through whole runs: the file's polygon never
// reaches an output and its text never reaches a message.
TEST(HostileXml, EntitiesNamingALocalFileLeakNothing) {
    const TempDir dir;
    const std::string secret_path = dir.file("secret.txt");
    testing::write_file(secret_path, "SECRET-TEXT " + fsdata.ring + " " + kml.ring);
    struct Case {
        const char* name;
        std::string dtd;
        std::string ring;
        const char* last_operation;  // show_info, or show_error when the parser refuses the reference
    };
    for (const Format& format : formats) {
        const std::string ext = format.read == &read_xml_text ? ".xml" : ".kml";
        const Case cases[] = {
            {"general entity in the ring", "<!DOCTYPE d [<!ENTITY s SYSTEM \"" + secret_path + "\">]>",
             "&s;" + format.ring, "show_info"},
            {"entity with a file URL", "<!DOCTYPE d [<!ENTITY s SYSTEM \"file://" + secret_path + "\">]>",
             "&s;" + format.ring, "show_info"},
            {"parameter entity", "<!DOCTYPE d [<!ENTITY % p SYSTEM \"" + secret_path + "\"> %p;]>", format.ring,
             "show_info"},
            {"external DTD", "<!DOCTYPE d SYSTEM \"" + secret_path + "\">", format.ring, "show_info"},
            {"entity in an attribute", "<!DOCTYPE d [<!ENTITY s SYSTEM \"" + secret_path + "\">]>",
             format.read == &read_xml_text ? vertex("&s;", "1") : "<x a=\"&s;\"/>", "show_error"},
        };
        for (const Case& c : cases) {
            const TempDir run_dir;
            FakePort ui;
            ui.path = run_dir.file(std::string("in") + ext);
            testing::write_file(ui.path, format.document(c.dtd, c.ring));
            ui.format = format.read == &read_xml_text ? "XML (.xml)" : "KML (.kml)";
            ui.save_answers = {run_dir.file("a" + ext), run_dir.file("b" + ext)};
            run_simplification(ui, ui.request());
            EXPECT_EQ(ui.last().operation, c.last_operation) << format.name << ", " << c.name;
            for (const FakePort::Call& call : ui.calls) {
                for (const std::string& argument : call.arguments) {
                    EXPECT_EQ(argument.find("SECRET"), std::string::npos) << format.name << ", " << c.name;
                }
            }
            for (const std::string& output : {run_dir.file("a" + ext), run_dir.file("b" + ext)}) {
                if (!std::filesystem::exists(output)) continue;
                const std::string text = testing::read_file(output);
                EXPECT_EQ(text.find("SECRET"), std::string::npos) << format.name << ", " << c.name;
                // One polygon in, one out: the secret file's polygon was never read.
                const PolygonList back = format.read(text);
                EXPECT_EQ(back.size(), 1u) << format.name << ", " << c.name;
            }
        }
    }
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The readers keep their own stacks of open elements, so depth costs memory, never the call stack.
TEST(HostileXml, AMillionLevelsDeep) {
    constexpr int depth = 1'000'000;
    const std::string open = repeated("<g>", depth);
    const std::string close = repeated("</g>", depth);
    struct Case {
        const char* name;
        Reader read;
        std::string document;
        std::size_t polygons;
    };
    const Case cases[] = {
        {"FSData polygon a million elements down", &read_xml_text,
         "<FSData>" + open + "<Polygon>" + fsdata.ring + "</Polygon>" + close + "</FSData>", 1},
        {"FSData polygons nested a million deep", &read_xml_text,
         "<FSData>" + repeated("<Polygon>", depth) + fsdata.ring + repeated("</Polygon>", depth) + "</FSData>", 1},
        {"KML polygon a million elements down", &read_kml_text,
         "<kml>" + open + "<Polygon><coordinates>" + kml.ring + "</coordinates></Polygon>" + close + "</kml>", 1},
        {"KML coordinates a million elements below its polygon", &read_kml_text,
         "<kml><Polygon>" + open + "<coordinates>" + kml.ring + "</coordinates>" + close + "</Polygon></kml>", 1},
    };
    for (const Case& c : cases) {
        const double start = processor_seconds();
        EXPECT_EQ(c.read(c.document).size(), c.polygons) << c.name;
        EXPECT_LT(processor_seconds_since(start), blowup_seconds) << c.name;
    }
    // Cut off right after the innermost ring, with a million elements open.
    for (const Format& format : formats) {
        const std::string deep = format.document("", open + format.ring);
        const std::string cut_off = deep.substr(0, deep.rfind(format.ring) + format.ring.size());
        EXPECT_NE(failure_in_pieces_too(format.read, cut_off).find("no element found"), std::string::npos)
            << format.name;
    }
}

// Each ring belongs to every polygon element open around it, so n nested polygons with a ring each hold n^2 / 2
// rings: 3,000 of them in 180 kB took minutes and gigabytes before the reader bounded the sharing.
TEST(HostileXml, NestedKmlPolygonsFailBeforeTheirRingsMultiply) {
    const std::string document = "<kml>" + repeated("<Polygon><coordinates>" + kml.ring + "</coordinates>", 3000) +
                                 repeated("</Polygon>", 3000) + "</kml>";
    const double start = processor_seconds();
    const std::string message = failure_in_pieces_too(&read_kml_text, document);
    EXPECT_LT(processor_seconds_since(start), blowup_seconds);
    EXPECT_NE(message.find("The polygon elements nested around line 1, column"), std::string::npos) << message;
    EXPECT_NE(message.find("polygons in KML don't nest"), std::string::npos) << message;
}

// Values that span several of the chunks (2 MiB) the readers hand to expat, which keeps an unfinished value and
// scans it again with each chunk: its work grows with the square of a value's length, so longer ones show no more.
TEST(HostileXml, FiveMegabyteAttributeValues) {
    const std::string huge(5 << 20, '7');
    const std::string huge_text(5 << 20, 'x');
    // Ignored attributes are only passed over.
    EXPECT_EQ(
        read_xml_text("<FSData><Polygon name=\"" + huge_text + "\">" + fsdata.ring + "</Polygon></FSData>").size(), 1u);
    EXPECT_EQ(read_kml_text(kml.document("", kml.ring).insert(5, " id=\"" + huge_text + "\"")).size(), 1u);
    // Five million digits are a number too large for a double: infinity, so the polygon is invalid and dropped.
    EXPECT_TRUE(read_xml_text(fsdata.document("", vertex(huge, "47") + fsdata.ring)).empty());
    // A value that isn't a number is named in the message, but only its beginning.
    const std::string message =
        failure_of([&] { read_xml_text(fsdata.document("", vertex("8", huge_text) + fsdata.ring)); });
    EXPECT_NE(message.find("The lat value \"xxxx"), std::string::npos) << message.substr(0, 200);
    EXPECT_NE(message.find("is not a number"), std::string::npos) << message.substr(0, 200);
    EXPECT_LT(message.size(), 300u) << message.substr(0, 200);
}

TEST(HostileXml, InvalidUtf8AndCutOffDocumentsFailWithTheParsersMessage) {
    struct Case {
        const char* name;
        std::string prolog;
        std::string ring;
        std::string cut_after;  // the document ends right after the first occurrence of this text
        std::string expected;
    };
    for (const Format& format : formats) {
        const Case cases[] = {
            {"invalid byte in text", "", format.ring + "\xff", "", "not well-formed"},
            {"overlong encoding", "", format.ring + "\xc0\xaf", "", "not well-formed"},
            {"encoded surrogate", "", format.ring + "\xed\xa0\x80", "", "not well-formed"},
            {"cut multi-byte sequence before a tag", "", format.ring + "\xe2\x82", "", "not well-formed"},
            {"invalid byte in a name", "", "<na\xffme/>" + format.ring, "", "not well-formed"},
            {"invalid byte in an attribute", "", "<x a=\"\xfe\"/>" + format.ring, "", "not well-formed"},
            {"declared encoding unknown", "<?xml version=\"1.0\" encoding=\"no-such-code\"?>", format.ring, "",
             "unknown encoding"},
            {"stops mid-tag", "", format.ring, "<Polyg", "line 1"},
            {"stops in an attribute value", "", "<x a=\"1" + format.ring, "a=\"1", "line 1"},
            {"stops in a comment", "", "<!-- note" + format.ring, "<!-- note", "line 1"},
            {"stops in CDATA", "", "<![CDATA[ 1" + format.ring, "<![CDATA[ 1", "line 1"},
            {"stops in the DOCTYPE", "<!DOCTYPE d [<!ENTITY", format.ring, "<!ENTITY", "line 1"},
            {"byte-order mark only", "\xef\xbb\xbf", "", "\xef\xbb\xbf", "no element found"},
        };
        for (const Case& c : cases) {
            std::string document = format.document(c.prolog, c.ring);
            if (!c.cut_after.empty()) document.resize(document.find(c.cut_after) + c.cut_after.size());
            const std::string message = failure_in_pieces_too(format.read, document);
            EXPECT_NE(message.find("XML error in the document"), std::string::npos) << format.name << ", " << c.name;
            EXPECT_NE(message.find(c.expected), std::string::npos) << format.name << ", " << c.name << ": " << message;
        }
    }
}

}  // namespace
}  // namespace tarnquill
