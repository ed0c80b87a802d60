/*
 * Checks how a path splits into base name and extension, how counts get their thousands commas and
 * how the summary text is laid out. The first two tests run tables of inputs against exact strings
 * and print the input that fails; the last compares one whole message, so a changed space or line
 * feed fails it.
 */
#include "base/names.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnquill {
namespace {

TEST(Names, BaseNameAndExtension) {
    struct Case {
        const char* path;
        const char* base;
        const char* extension;
    };
    // Both kinds of slash end a folder, and the extension starts at the last dot after them:
    // "mixed/dir\\a.b.shp" gives "a.b" and ".shp". Leading dots start no extension, so "..kml" is
    // all base name.
    const Case cases[] = {
        {"lake.kml", "lake", ".kml"},
        {"/data/Lakes.KML", "Lakes", ".KML"},
        {"C:\\scenery\\water.xml", "water", ".xml"},
        {"mixed/dir\\a.b.shp", "a.b", ".shp"},
        {".kml", ".kml", ""},
        {"..kml", "..kml", ""},
        {"dir/.hidden.xml", ".hidden", ".xml"},
        {"noext", "noext", ""},
        {"trailing.", "trailing", "."},
        {"dir.d/file", "file", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base_name(c.path), c.base) << c.path;
        EXPECT_EQ(extension_of(c.path), c.extension) << c.path;
    }
}

TEST(Names, GroupsOfThousands) {
    // 999 and 1000, like 999999 and 1000000, lie on either side of a new comma.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {65536, "65,536"},
        {999999, "999,999"},
        {1000000, "1,000,000"},
        {1657542, "1,657,542"},
        {-1234, "-1,234"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(group_thousands(value), text) << value;
}

TEST(Names, SummaryHasTenLinesAndNoTrailingLineFeed) {
    const std::string text =
        summary_message("XML (.xml)", "/out/a_1m_simplified.xml", "/out/a_buffered_5m.xml", 5, 1234567, 999);
    EXPECT_EQ(text,
              "Successfully generated 2 files (XML (.xml)):\n"
              "\n"
              "1. Simplified File:\n"
              "   /out/a_1m_simplified.xml\n"
              "\n"
              "2. Buffered (5m) File:\n"
              "   /out/a_buffered_5m.xml\n"
              "\n"
              "\u2022 Original Vertices: 1,234,567\n"
              "\u2022 Simplified Vertices: 999");
}

}  // namespace
}  // namespace tarnquill
