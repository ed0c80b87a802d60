/*
 * Writes and reads the names of temporary files. new_temporary_group gives the process and serial
 * part, temporary_name joins it with a target and a role, and read_temporary_name splits such a
 * name back into target, process, group and role. Both directions share the same marks, so a
 * change to the pattern has to suit both.
 */
#include "base/temporary_names.h"

#include "base/names.h"
#include "base/platform_files.h"
#include "base/platform_processes.h"

#include <array>
#include <atomic>
#include <charconv>
#include <string_view>
#include <system_error>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view program_mark = ".tarnquill-";
// Indexed by TemporaryRole's values, so the order here must match the enum's.
constexpr std::array<std::string_view, 3> role_marks = {"", "-old", "-ready"};

// Reads the digits at the front of text into value and drops them; false when there are none.
bool take_number(std::string_view& text, unsigned long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

std::string new_temporary_group() {
    static std::atomic<unsigned long> serial = 0;
    return std::to_string(platform::process_id()) + "-" + std::to_string(++serial);
}

fs::path temporary_name(const fs::path& target, const std::string& group, TemporaryRole role) {
    const std::string name = platform::path_to_utf8(target.filename());
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + std::string(...).
    std::string temporary = ".";
    temporary += base_name(name);
    temporary += program_mark;
    temporary += group;
    temporary += role_marks[static_cast<std::size_t>(role)];
    temporary += extension_of(name);
    return target.parent_path() / platform::path_from_utf8(temporary);
}

std::optional<TemporaryName> read_temporary_name(const fs::path& file) {
    const std::string name = platform::path_to_utf8(file.filename());
    // The last mark counts, so a temporary of a temporary reads as belonging to the inner one:
    // ..out.tarnquill-12-1.tarnquill-12-2.shp gives target .out.tarnquill-12-1.shp.
    const std::size_t mark = name.rfind(program_mark);
    // A mark position below 2 would leave no target name between the leading dot and the mark.
    if (!name.starts_with('.') || mark == std::string::npos || mark < 2) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(mark + program_mark.size());
    const std::string_view group_start = rest;
    TemporaryName read;
    unsigned long serial = 0;
    if (!take_number(rest, read.process) || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    // The serial is parsed only to check that it is there; its text stays in the group.
    if (!take_number(rest, serial)) return std::nullopt;
    read.group = std::string(group_start.substr(0, group_start.size() - rest.size()));
    // Stops before index 0, whose empty mark would match any text; without a match the role keeps
    // its default.
    for (std::size_t role = role_marks.size(); role-- > 1;) {
        if (rest.starts_with(role_marks[role])) {
            read.role = static_cast<TemporaryRole>(role);
            rest.remove_prefix(role_marks[role].size());
            break;
        }
    }
    // What is left is the target's extension: nothing, or one dot and what follows it.
    if (!rest.empty() && (rest[0] != '.' || rest.find('.', 1) != std::string_view::npos)) return std::nullopt;
    // Drops the leading dot and everything from the mark to the role:
    // .out.tarnquill-12-1-ready.shp has its mark at 4, giving out, then .shp.
    std::string target = name.substr(1, mark - 1);
    target += rest;
    read.target = file.parent_path() / platform::path_from_utf8(target);
    return read;
}

}  // namespace tarnquill
