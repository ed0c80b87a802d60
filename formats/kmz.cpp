#include "formats/kmz.h"

#include "base/error.h"
#include "base/file.h"
#include "base/names.h"
#include "base/progress.h"
#include "formats/kml.h"

#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace tarnquill {
namespace {

struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFreer>;

// The archive is only read, so nothing is ever written back on closing it.
struct ArchiveDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscarder>;

struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// What libzip said, except that running out of memory is std::bad_alloc as everywhere.
std::string error_text(zip_error_t* error) {
    if (zip_error_code_zip(error) == ZIP_ER_MEMORY) throw std::bad_alloc();
    return zip_error_strerror(error);
}

class ZipError {
public:
    ZipError() { zip_error_init(&error_); }
    ~ZipError() { zip_error_fini(&error_); }
    ZipError(const ZipError&) = delete;
    ZipError& operator=(const ZipError&) = delete;

    zip_error_t* get() { return &error_; }
    std::string text() { return error_text(&error_); }

private:
    zip_error_t error_;
};

// The archive file as libzip reads it, through a layer that counts the bytes read: the progress of reading a KMZ
// is in its compressed bytes, as the run sizes the stage by the file's size.
struct CountingLayer {
    Source file;
    std::uint64_t bytes_read = 0;
};

// libzip calls this; it only hands each command on to the file's own source, and throws nothing.
zip_int64_t count_bytes_read(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) noexcept {
    CountingLayer& layer = *static_cast<CountingLayer*>(state);
    zip_source_t* file = layer.file.get();
    switch (command) {
        case ZIP_SOURCE_OPEN: return zip_source_open(file);
        case ZIP_SOURCE_READ: {
            const zip_int64_t got = zip_source_read(file, data, length);
            if (got > 0) layer.bytes_read += static_cast<std::uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE: return zip_source_close(file);
        case ZIP_SOURCE_STAT:
            if (length < sizeof(zip_stat_t)) break;
            return zip_source_stat(file, static_cast<zip_stat_t*>(data)) < 0
                       ? -1
                       : static_cast<zip_int64_t>(sizeof(zip_stat_t));
        case ZIP_SOURCE_SEEK: {
            if (length < sizeof(zip_source_args_seek_t)) break;
            const auto* seek = static_cast<const zip_source_args_seek_t*>(data);
            return zip_source_seek(file, seek->offset, seek->whence);
        }
        case ZIP_SOURCE_TELL: return zip_source_tell(file);
        case ZIP_SOURCE_ERROR: return zip_error_to_data(zip_source_error(file), data, length);
        case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        case ZIP_SOURCE_FREE:
            // The layer is its opener's to free.
            return 0;
        default: break;
    }
    zip_error_set(zip_source_error(file), ZIP_ER_INVAL, 0);
    return -1;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// doc.kml, else the first .kml outside any folder, as Google Earth takes the document of a KMZ.
std::optional<zip_uint64_t> kml_entry(zip_t* archive) {
    std::optional<zip_uint64_t> first_kml;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(std::max<zip_int64_t>(count, 0)); ++i) {
        const char* name = zip_get_name(archive, i, 0);
        if (name == nullptr || file_name_of(name) != name) continue;
        if (same_ignoring_case(name, "doc.kml")) return i;
        if (!first_kml && same_ignoring_case(extension_of(name), ".kml")) first_kml = i;
    }
    return first_kml;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mb = 1 << 20, gb = 1 << 30;
    if (bytes % gb == 0) return std::to_string(bytes / gb) + " GB";
    if (bytes % mb == 0) return std::to_string(bytes / mb) + " MB";
    return std::to_string(bytes) + " bytes";
}

// An archive open for reading through the counting layer, which libzip holds by its address.
class OpenArchive {
public:
    explicit OpenArchive(const std::string& path) {
        ZipError error;
        const std::string cannot_read = "Cannot read the KMZ archive " + quoted(path) + ": ";
        File file = open_file(path, "rb");
        layer_.file.reset(zip_source_filep_create(file.get(), 0, -1, error.get()));
        if (!layer_.file) throw Error(cannot_read + error.text());
        // The source closes the file from now on.
        static_cast<void>(file.release());
        zip_stat_t stat;
        if (zip_source_stat(layer_.file.get(), &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
            throw Error(cannot_read + error_text(zip_source_error(layer_.file.get())));
        }
        size_ = stat.size;

        Source counted(zip_source_function_create(&count_bytes_read, &layer_, error.get()));
        if (!counted) throw Error(cannot_read + error.text());
        archive_.reset(zip_open_from_source(counted.get(), ZIP_RDONLY, error.get()));
        if (!archive_) throw Error(cannot_read + error.text());
        // The archive frees the source from now on.
        static_cast<void>(counted.release());
    }
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;

    zip_t* get() const { return archive_.get(); }
    // The file's size, and the bytes libzip has read of it so far.
    std::uint64_t size() const { return size_; }
    std::uint64_t bytes_read() const { return layer_.bytes_read; }

private:
    // Declared first: the archive reads through the layer until it is discarded.
    CountingLayer layer_;
    Archive archive_;
    std::uint64_t size_ = 0;
};

Entry open_entry(const OpenArchive& archive, zip_uint64_t index, const std::string& entry_text) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
        throw Error("Cannot read " + entry_text + ": " + error_text(zip_get_error(archive.get())));
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
        throw Error("Cannot read " + entry_text + ": it is encrypted, and Tarnquill reads no encrypted archives.");
    }
    Entry entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) throw Error("Cannot read " + entry_text + ": " + error_text(zip_get_error(archive.get())));
    return entry;
}

}  // namespace

void parse_kmz(const std::string& path, FeatureSink& sink) { parse_kmz_within(path, sink, max_kmz_inflated_bytes); }

void parse_kmz_within(const std::string& path, FeatureSink& sink, std::uint64_t max_inflated_bytes) {
    const OpenArchive archive(path);
    const std::optional<zip_uint64_t> index = kml_entry(archive.get());
    if (!index) {
        throw Error("The KMZ archive " + quoted(path) +
                    " holds no .kml entry outside its folders, where a KMZ keeps its KML document.");
    }
    const std::string name = zip_get_name(archive.get(), *index, 0);
    const std::string entry_text = name + " in " + quoted(path);
    const Entry entry = open_entry(archive, *index, entry_text);

    // The progress is the entry's compressed bytes as they are read, and the rest of the file (its central
    // directory, which libzip reads partly twice, and the other entries) once the entry is read.
    const std::uint64_t read_before = archive.bytes_read();
    std::uint64_t told = 0;
    const auto tell_progress = [&](std::uint64_t done) {
        done = std::min(done, archive.size());
        if (done > told) progress_advance(done - told);
        told = std::max(told, done);
    };
    // The sizes the archive states are not trusted: the bytes are counted as they come.
    std::uint64_t inflated = 0;
    const auto read = [&](char* buffer, std::size_t capacity) -> std::size_t {
        // One byte past the bound is enough to know.
        const std::uint64_t room = max_inflated_bytes - inflated;
        const zip_uint64_t wanted = room < capacity ? room + 1 : capacity;
        const zip_int64_t got = zip_fread(entry.get(), buffer, wanted);
        if (got < 0) throw Error("Cannot read " + entry_text + ": " + error_text(zip_file_get_error(entry.get())));
        inflated += static_cast<std::uint64_t>(got);
        if (inflated > max_inflated_bytes) {
            throw Error(entry_text + " inflates to more than " + size_text(max_inflated_bytes) +
                        ", more than Tarnquill reads from an archive; unpack it and read the .kml itself.");
        }
        tell_progress(archive.bytes_read() - read_before);
        return static_cast<std::size_t>(got);
    };
    parse_kml_stream(read, quoted(path) + " (" + name + ")", sink);
    tell_progress(archive.size());
}

}  // namespace tarnquill
