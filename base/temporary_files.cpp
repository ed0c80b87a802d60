/*
 * Builds the hidden names that files are written under before they take their target's name, and
 * finds such files again once the processes named in them are gone. temporary_beside makes a group
 * from process id and serial and leaves the naming to temporary_of_group; stale_temporaries takes
 * names apart by the same pattern, so the two must change together. remove_stale_temporaries
 * deletes what that search lists.
 */
#include "base/temporary_files.h"

#include "base/names.h"
#include "base/platform.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string_view>
#include <system_error>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view program_mark = ".tarnquill-";
constexpr std::string_view aside_mark = "-old";

std::string utf8_name(const fs::path& path) { return platform::path_to_utf8(path.filename()); }

// Reads the digits at the front of text into value and drops them; false when there are none.
bool take_number(std::string_view& text, unsigned long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for unsigned long counts as unreadable too, and text then stays as it
    // was.
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

fs::path temporary_of_group(const fs::path& target, const std::string& group) {
    const std::string name = utf8_name(target);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + std::string(...).
    std::string temporary = ".";
    temporary += base_name(name);
    temporary += program_mark;
    temporary += group;
    temporary += extension_of(name);
    return target.parent_path() / platform::path_from_utf8(temporary);
}

fs::path temporary_beside(const fs::path& target) {
    // Shared by all threads: the atomic increment gives each call its own number, so process 12
    // gets 12-1, then 12-2.
    static std::atomic<unsigned long> serial = 0;
    return temporary_of_group(target, std::to_string(platform::process_id()) + "-" + std::to_string(++serial));
}

fs::path aside_name_of(const fs::path& temporary) {
    const std::string name = utf8_name(temporary);
    const std::string_view extension = extension_of(name);
    // The mark goes between serial and extension, where stale_temporaries looks for it:
    // .out.tarnquill-12-1.shp becomes .out.tarnquill-12-1-old.shp.
    std::string aside(name.substr(0, name.size() - extension.size()));
    aside += aside_mark;
    aside += extension;
    return temporary.parent_path() / platform::path_from_utf8(aside);
}

std::vector<StaleTemporary> stale_temporaries(const fs::path& target, const std::vector<std::string>& extensions) {
    const std::string target_name = utf8_name(target);
    const std::string_view own_extension = extension_of(target_name);
    std::string prefix = ".";
    prefix += base_name(target_name);
    prefix += program_mark;

    std::vector<StaleTemporary> found;
    std::error_code ec;
    // A bare file name has an empty parent path, which can't be listed.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // An error while listing ends the loop without throwing; what was found until then is still
    // returned.
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = utf8_name(entry->path());
        // A temporary of a temporary (the command line writes its outputs under temporary names, and a writer
        // may write those under its own) has a dot and a process more.
        const std::size_t dots = name.find_first_not_of('.');
        if (dots == std::string::npos || dots == 0 || !std::string_view(name).substr(dots - 1).starts_with(prefix)) {
            continue;
        }
        // For target out.shp, ..out.tarnquill-12-1.tarnquill-12-2.shp has two leading dots and
        // leaves 12-1.tarnquill-12-2.shp here; the loop reads one process and serial per dot.
        std::string_view rest = std::string_view(name).substr(dots - 1 + prefix.size());
        const std::string_view group_start = rest;
        bool running = false;
        bool readable = true;
        for (std::size_t level = 0; level < dots && readable; ++level) {
            if (level > 0) {
                readable = rest.starts_with(program_mark);
                if (!readable) break;
                rest.remove_prefix(program_mark.size());
            }
            unsigned long process = 0;
            unsigned long serial = 0;
            readable = take_number(rest, process) && rest.starts_with('-');
            if (!readable) break;
            rest.remove_prefix(1);
            readable = take_number(rest, serial);
            // One running process at any level keeps the file off the list.
            running = running || (readable && platform::process_running(process));
        }
        if (!readable) continue;
        // Cut out before the aside mark is dropped, so a file moved aside shares the group of
        // those written with it.
        const std::string group(group_start.substr(0, group_start.size() - rest.size()));
        const bool aside = rest.starts_with(aside_mark);
        if (aside) rest.remove_prefix(aside_mark.size());
        // The remainder must equal an extension exactly; any other text after the serial rules the
        // file out.
        const bool wanted = extensions.empty()
                                ? rest == own_extension
                                : std::find(extensions.begin(), extensions.end(), rest) != extensions.end();
        if (!wanted || running) continue;
        found.push_back({entry->path(), group, std::string(rest), aside});
    }
    // Directory order is unspecified, so the sort makes the result repeatable.
    std::sort(found.begin(), found.end(),
              [](const StaleTemporary& a, const StaleTemporary& b) { return a.path < b.path; });
    return found;
}

void remove_stale_temporaries(const fs::path& target) {
    std::error_code ignored;
    // A file that can't be deleted stays, and the others are still tried.
    for (const StaleTemporary& stale : stale_temporaries(target)) fs::remove(stale.path, ignored);
}

}  // namespace tarnquill
