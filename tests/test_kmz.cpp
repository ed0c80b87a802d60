// KMZ archives, made here with libzip and, for the hostile ones, patched byte by byte: the document is found
// and read as the KML reader reads it, streamed out of the archive; a broken or hostile archive fails with a
// message naming the file and what went wrong.

#include "formats/kmz.h"

#include "base/error.h"
#include "base/progress.h"
#include "formats/kml.h"
#include "processing/polygon_stream.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::testing {
namespace {

struct ArchiveEntry {
    std::string name;
    std::string content;
    zip_int32_t method = ZIP_CM_DEFLATE;
    bool encrypted = false;
};

// Writes the entries in their order, which is the order of the central directory.
void write_archive(const std::string& path, const std::vector<ArchiveEntry>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr) << code;
    for (const ArchiveEntry& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        ASSERT_NE(source, nullptr);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << zip_strerror(archive);
        const auto at = static_cast<zip_uint64_t>(index);
        ASSERT_EQ(zip_set_file_compression(archive, at, entry.method, 0), 0) << zip_strerror(archive);
        if (entry.encrypted) {
            ASSERT_EQ(zip_file_set_encryption(archive, at, ZIP_EM_TRAD_PKWARE, "secret"), 0) << zip_strerror(archive);
        }
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

std::string archive_bytes(const TempDir& dir, const std::vector<ArchiveEntry>& entries) {
    const std::string path = dir.file("made.zip");
    write_archive(path, entries);
    return read_file(path);
}

std::uint64_t get_le(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i) & 0xff);
}

std::string le(std::uint64_t value, int width) {
    std::string bytes(static_cast<std::size_t>(width), '\0');
    put_le(bytes, 0, value, width);
    return bytes;
}

const std::string local_header = "PK\x03\x04";
const std::string central_header = "PK\x01\x02";
const std::string end_of_directory = "PK\x05\x06";

// The offset of the k-th header (from 0) that begins with the signature.
std::size_t nth(const std::string& bytes, const std::string& signature, int k) {
    std::size_t at = bytes.find(signature);
    for (int i = 0; i < k; ++i) at = bytes.find(signature, at + 1);
    EXPECT_NE(at, std::string::npos);
    return at;
}

// Patches a field of the first entry in both its headers: the local header's field at local_offset, the
// central one's at central_offset.
void patch_first_entry(std::string& bytes, std::size_t local_offset, std::size_t central_offset, std::uint64_t value,
                       int width) {
    put_le(bytes, nth(bytes, local_header, 0) + local_offset, value, width);
    put_le(bytes, nth(bytes, central_header, 0) + central_offset, value, width);
}

// The end of the central directory moved into a Zip64 record that counts `entries` entries.
std::string with_zip64_count(const std::string& bytes, std::uint64_t entries) {
    const std::size_t end = bytes.rfind(end_of_directory);
    const std::uint64_t size = get_le(bytes, end + 12, 4), offset = get_le(bytes, end + 16, 4);
    std::string out = bytes.substr(0, end);
    out += "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(entries, 8) + le(entries, 8) +
           le(size, 8) + le(offset, 8);
    out += "PK\x06\x07" + le(0, 4) + le(end, 8) + le(1, 4);
    out += end_of_directory + le(0, 2) + le(0, 2) + le(0xffff, 2) + le(0xffff, 2) + le(0xffffffff, 4) +
           le(0xffffffff, 4) + le(0, 2);
    return out;
}

// Two lakes, the first with an island.
const std::string lakes =
    in_kml(kml_polygon("0,0 4,0 4,4 0,4 0,0", "1,1 2,1 2,2 1,2 1,1") + kml_polygon("10,10 12,10 12,12 10,12 10,10"));
const std::string other_lake = in_kml(kml_polygon("20,20 21,20 21,21 20,21 20,20"));

std::vector<std::string> wkt_of(const PolygonList& polygons) {
    std::vector<std::string> wkt;
    for (const Geometry& g : polygons) wkt.push_back(to_wkt(g.get()));
    return wkt;
}

std::vector<std::string> kmz_wkt(const std::string& path) {
    return wkt_of(read_valid_polygons([&](FeatureSink& sink) { parse_kmz(path, sink); }));
}

std::vector<std::string> kmz_wkt(const std::string& path, std::uint64_t max_inflated) {
    return wkt_of(read_valid_polygons([&](FeatureSink& sink) { parse_kmz_within(path, sink, max_inflated); }));
}

std::vector<std::string> kml_wkt(const std::string& document) { return wkt_of(read_kml_text(document)); }

std::string kmz_failure(const std::string& path) {
    return failure_of([&] { kmz_wkt(path); });
}

std::string kmz_failure(const std::string& path, std::uint64_t max_inflated) {
    return failure_of([&] { kmz_wkt(path, max_inflated); });
}

struct DocumentCase {
    std::string name;
    std::vector<ArchiveEntry> entries;
    // The content of the entry that must be read.
    std::string document;
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class Document : public ::testing::TestWithParam<DocumentCase> {};

// Whatever the entry and its compression, the polygons are those the KML reader gives of its text, holes and
// all.
TEST_P(Document, IsReadAsTheKmlReaderReadsItsText) {
    const TempDir dir;
    const std::string path = dir.file("lakes.kmz");
    write_archive(path, GetParam().entries);
    const std::vector<std::string> expected = kml_wkt(GetParam().document);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(kmz_wkt(path), expected);
}

const std::string many_lakes = many_lakes_kml(300);

INSTANTIATE_TEST_SUITE_P(
    Kmz, Document,
    ::testing::Values(DocumentCase{"DocKmlDeflated", {{"doc.kml", lakes}}, lakes},
                      DocumentCase{"DocKmlStored", {{"doc.kml", lakes, ZIP_CM_STORE}}, lakes},
                      DocumentCase{"DocKmlBeforeAnEarlierKml", {{"a.kml", other_lake}, {"doc.kml", lakes}}, lakes},
                      DocumentCase{"DocKmlInAnyCase", {{"a.kml", other_lake}, {"Doc.KML", lakes}}, lakes},
                      DocumentCase{"ElseTheFirstKmlOutsideFolders",
                                   {{"images/icon.png", "\x89PNG"},
                                    {"files/doc.kml", other_lake},
                                    {"Lakes.KML", lakes},
                                    {"b.kml", other_lake}},
                                   lakes},
                      DocumentCase{"ManyChunksLong", {{"doc.kml", many_lakes}}, many_lakes},
                      DocumentCase{"ManyChunksLongStored", {{"doc.kml", many_lakes, ZIP_CM_STORE}}, many_lakes}));

// A source that gives a few bytes at a time is read to its end, not taken to end at its first short read.
TEST(KmlStream, ShortReadsAreNotTheEnd) {
    std::string_view rest = lakes;
    std::size_t step = 0;
    const PolygonList polygons = read_valid_polygons([&](FeatureSink& sink) {
        parse_kml_stream(
            [&](char* buffer, std::size_t capacity) {
                const std::size_t n = std::min({rest.size(), capacity, ++step % 7 + 1});
                std::memcpy(buffer, rest.data(), n);
                rest.remove_prefix(n);
                return n;
            },
            "the pieces", sink);
    });
    EXPECT_EQ(wkt_of(polygons), kml_wkt(lakes));
}

TEST(Kmz, XmlErrorInTheEntryNamesArchiveEntryLineAndColumn) {
    const TempDir dir;
    const std::string path = dir.file("lakes.kmz");
    write_archive(path, {{"doc.kml", "<kml>\n  <Document></kml>"}});
    EXPECT_EQ(kmz_failure(path), "XML error in \"" + path + "\" (doc.kml) at line 2, column 15: mismatched tag");
}

struct BrokenCase {
    std::string name;
    // The archive's bytes, made from a good archive of doc.kml where it needs one.
    std::function<std::string(const TempDir&)> bytes;
    // The message, with PATH for the file's path.
    std::string message;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class Broken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(Broken, FailsNamingTheFileAndWhatWentWrong) {
    const TempDir dir;
    const std::string path = dir.file("lakes.kmz");
    write_file(path, GetParam().bytes(dir));
    std::string expected = GetParam().message;
    expected.replace(expected.find("PATH"), 4, path);
    EXPECT_EQ(kmz_failure(path), expected);
}

std::string good(const TempDir& dir, zip_int32_t method = ZIP_CM_DEFLATE) {
    return archive_bytes(dir, {{"doc.kml", lakes, method}});
}

const std::string cannot_read_archive = "Cannot read the KMZ archive \"PATH\": ";
const std::string cannot_read_entry = "Cannot read doc.kml in \"PATH\": ";

INSTANTIATE_TEST_SUITE_P(
    Kmz, Broken,
    ::testing::Values(
        BrokenCase{"NotAZip", [](const TempDir&) { return lakes; }, cannot_read_archive + "Not a zip archive"},
        BrokenCase{"Truncated",
                   [](const TempDir& dir) {
                       const std::string bytes = good(dir);
                       return bytes.substr(0, bytes.size() - 10);
                   },
                   cannot_read_archive + "Not a zip archive"},
        BrokenCase{"NoKmlOutsideFolders",
                   [](const TempDir& dir) {
                       return archive_bytes(dir, {{"readme.txt", "lakes"}, {"files/doc.kml", lakes}});
                   },
                   "The KMZ archive \"PATH\" holds no .kml entry outside its folders, where a KMZ keeps its KML "
                   "document."},
        BrokenCase{"Encrypted",
                   [](const TempDir& dir) {
                       return archive_bytes(dir, {{"doc.kml", lakes, ZIP_CM_DEFLATE, true}});
                   },
                   cannot_read_entry + "it is encrypted, and Tarnquill reads no encrypted archives."},
        BrokenCase{"UnsupportedCompressionMethod",
                   [](const TempDir& dir) {
                       std::string bytes = good(dir);
                       // Imploding, of PKZIP 1.
                       patch_first_entry(bytes, 8, 10, 6, 2);
                       return bytes;
                   },
                   cannot_read_entry + "Compression method not supported"},
        BrokenCase{"CorruptDeflateData",
                   [](const TempDir& dir) {
                       std::string bytes = good(dir);
                       const std::size_t data = nth(bytes, local_header, 0) + 30 + std::strlen("doc.kml");
                       for (std::size_t i = 0; i < 8; ++i) bytes[data + i] = '\xff';
                       return bytes;
                   },
                   cannot_read_entry + "Zlib error: data error"},
        BrokenCase{"WrongChecksum",
                   [](const TempDir& dir) {
                       std::string bytes = good(dir, ZIP_CM_STORE);
                       patch_first_entry(bytes, 14, 16, 12345, 4);
                       return bytes;
                   },
                   cannot_read_entry + "CRC error"},
        BrokenCase{"EntryCountBeyondTheDirectory",
                   [](const TempDir& dir) {
                       std::string bytes = good(dir);
                       const std::size_t end = bytes.rfind(end_of_directory);
                       put_le(bytes, end + 8, 0xffff, 2);
                       put_le(bytes, end + 10, 0xffff, 2);
                       return bytes;
                   },
                   cannot_read_archive + "Zip archive inconsistent"},
        BrokenCase{"Zip64EntryCountBeyondAnyFile",
                   [](const TempDir& dir) { return with_zip64_count(good(dir), std::uint64_t{1} << 60); },
                   cannot_read_archive + "Zip archive inconsistent"},
        BrokenCase{"EntryDataBeyondTheFile",
                   [](const TempDir& dir) {
                       std::string bytes = good(dir);
                       put_le(bytes, nth(bytes, central_header, 0) + 42, 0x7ffffff0, 4);
                       return bytes;
                   },
                   cannot_read_entry + "Invalid argument"}));

// Two entries of the central directory whose data is the same bytes, as in overlapping zip bombs: the one the
// reader takes is read once, as it stands.
TEST(Kmz, EntriesSharingTheirDataAreReadOnce) {
    const TempDir dir;
    std::string bytes = archive_bytes(dir, {{"a.kml", lakes}, {"doc.kml", lakes}});
    put_le(bytes, nth(bytes, central_header, 1) + 42, nth(bytes, local_header, 0), 4);
    const std::string path = dir.file("lakes.kmz");
    write_file(path, bytes);
    EXPECT_EQ(kmz_wkt(path), kml_wkt(lakes));
}

// A lake after 16 MiB of white space: an archive of some 16 KiB.
const std::string& spacious_archive() {
    static const std::string bytes = [] {
        const TempDir dir;
        return archive_bytes(dir,
                             {{"doc.kml", "<kml><Document>" + std::string(16 << 20, ' ') +
                                              kml_polygon("10,10 12,10 12,12 10,12 10,10") + "</Document></kml>"}});
    }();
    return bytes;
}

// The entry streams out of the archive a chunk at a time: its 16 MiB never stand in memory whole.
TEST(KmzBound, ALargeEntryIsReadToItsEndInLittleMemory) {
    const TempDir dir;
    const std::string path = dir.file("spacious.kmz");
    write_file(path, spacious_archive());
    const PeakMemory memory;
    EXPECT_EQ(kmz_wkt(path), std::vector<std::string>{"POLYGON ((10 10, 12 10, 12 12, 10 12, 10 10))"});
    if (memory.available()) {
        EXPECT_LT(memory.growth_mib(), 8);
    }
}

// The bound counts the bytes as they inflate, whatever sizes the headers state, and stops at the first byte past
// it.
TEST(KmzBound, AnEntryInflatingPastTheBoundFailsThere) {
    const TempDir dir;
    const std::string path = dir.file("bomb.kmz");
    const std::string too_large = "doc.kml in \"" + path + "\" inflates to more than ";
    const std::string advice = ", more than Tarnquill reads from an archive; unpack it and read the .kml itself.";
    write_file(path, spacious_archive());
    EXPECT_EQ(kmz_failure(path, 1 << 20), too_large + "1 MB" + advice);

    std::string lying = spacious_archive();
    patch_first_entry(lying, 22, 24, 100, 4);
    write_file(path, lying);
    EXPECT_EQ(kmz_failure(path, 1 << 20), too_large + "1 MB" + advice);

    write_archive(path, {{"doc.kml", lakes}});
    EXPECT_EQ(kmz_wkt(path, lakes.size()), kml_wkt(lakes));
    EXPECT_EQ(kmz_failure(path, lakes.size() - 1), too_large + std::to_string(lakes.size() - 1) + " bytes" + advice);
}

struct Recorder final : ProgressWatcher {
    std::uint64_t total = 0;
    std::vector<std::uint64_t> done;
    void stage_started(std::string_view, std::uint64_t stage_total) override { total = stage_total; }
    void advanced(std::uint64_t now, std::uint64_t) override { done.push_back(now); }
};

// The progress is the archive's compressed bytes as they are read, not the inflated ones, and ends at the file's
// size, by which the run sizes the reading.
TEST(Kmz, ProgressIsInCompressedBytes) {
    const TempDir dir;
    const std::string path = dir.file("lakes.kmz");
    write_archive(path, {{"doc.kml", many_lakes}});
    const std::uint64_t size = std::filesystem::file_size(path);
    ASSERT_LT(size, many_lakes.size() / 2);
    Recorder recorder;
    {
        const WatchingProgress watching(recorder);
        progress_stage("Reading", size);
        kmz_wkt(path);
    }
    ASSERT_GE(recorder.done.size(), 2u) << "told as the entry streams, not all at once";
    EXPECT_LT(recorder.done.front(), size);
    EXPECT_EQ(recorder.done.back(), size);
}

}  // namespace
}  // namespace tarnquill::testing
