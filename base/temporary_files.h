#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A file the program writes before it takes its target's name is named after the target and the process that
// writes it: ".NAME.tarnquill-PID-N.EXT" beside "NAME.EXT", hidden where a leading dot hides files, with the
// target's extension kept so that the files of one Shapefile go together. A target's file moved aside while a
// Shapefile's files are replaced is ".NAME.tarnquill-PID-N-old.EXT". A process killed while it writes leaves
// such files behind; the next write to the same target removes them, or finishes what they were part of.
namespace tarnquill {

// A name of the kind above for the target, not used before by this process.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// The name of the files written under one temporary name (StaleTemporary::group) for the target.
std::filesystem::path temporary_of_group(const std::filesystem::path& target, const std::string& group);

// The same name with the "-old" mark of a file moved aside.
std::filesystem::path aside_name_of(const std::filesystem::path& temporary);

// A file in a target's folder named as above for that target, by a process that no longer runs.
struct StaleTemporary {
    std::filesystem::path path;
    std::string group;      // "PID-N": the files written under one temporary name (more for a temporary's own)
    std::string extension;  // one of the extensions asked for
    bool aside = false;
};

// The stale temporaries for targets named like target with any of the extensions (the target's own when none
// are given), in name order. Files of running processes are not listed: another copy of the program may be
// writing to the same target.
std::vector<StaleTemporary> stale_temporaries(const std::filesystem::path& target,
                                              const std::vector<std::string>& extensions = {});

// Removes the stale temporaries of a one-file target.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace tarnquill
