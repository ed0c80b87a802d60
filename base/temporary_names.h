#pragma once

#include <filesystem>
#include <optional>
#include <string>

// A file the program writes before it takes its target's name is named after the target and the transaction it
// belongs to: ".NAME.tarnquill-PID-N.EXT" beside "NAME.EXT", where PID is the writing process and N its count of
// transactions, hidden where a leading dot hides files, with the target's extension kept so that the files of one
// Shapefile go together. While a transaction of several files puts them in place, a target's old file moved
// aside is ".NAME.tarnquill-PID-N-old.EXT", and its first file, once every file is complete, is
// ".NAME.tarnquill-PID-N-ready.EXT": from then on the transaction is to be finished rather than undone.
namespace tarnquill {

enum class TemporaryRole { written, aside, ready };

// A new transaction's "PID-N", not used before by this process.
std::string new_temporary_group();

// The name of the target's file in that role for the transaction `group`.
std::filesystem::path temporary_name(const std::filesystem::path& target, const std::string& group,
                                     TemporaryRole role = TemporaryRole::written);

// What a name of the kind above says: the file it stands for, its transaction and its role.
struct TemporaryName {
    std::filesystem::path target;
    std::string group;
    unsigned long process = 0;
    TemporaryRole role = TemporaryRole::written;
};

// The name read back; none for a name the program doesn't give.
std::optional<TemporaryName> read_temporary_name(const std::filesystem::path& file);

}  // namespace tarnquill
