#pragma once

#include "base/file.h"
#include "base/platform_console.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Every output goes through a transaction: its files are written beside their targets (base/temporary_names.h)
// and take the targets' names together once all are complete, so that a failed, stopped or killed write leaves
// the old files as they were. What a killed process left is finished or undone by the next write into the
// folder.
namespace tarnquill {

// What a file of a transaction needs beyond a stream to write it through.
struct StagingNeeds {
    // The file is written by code that opens files by name alone (SQLite): it has its temporary name from the
    // start, on every file system.
    bool named = false;
    // Files beside the target that belong to the file it replaces and describe its content, such as SQLite's
    // "-journal", "-wal" and "-shm", which SQLite would otherwise replay onto the new file, or a Shapefile's spatial
    // index: they go aside with the old file and are removed once the new one has the target's name.
    std::vector<std::filesystem::path> companions;
};

// One file of a transaction while it is written: without a name where the folder's file system has such files,
// so that nothing is left if the process is killed, else under its temporary name.
class StagedFile {
public:
    StagedFile(std::filesystem::path target, const std::string& group, std::string set_message,
               const StagingNeeds& needs = {});
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Open for writing and reading, unbuffered.
    std::FILE* stream() const { return file_.get(); }
    const std::filesystem::path& target() const { return target_; }
    // The name it goes by beside the target; an unnamed file gets it only while it is put in place. Code that
    // opens the file by a name (shapelib through its hooks) opens this one.
    const std::filesystem::path& temporary() const { return temporary_; }
    // Whether the file has no name yet, so that it can be opened again only through its stream.
    bool unnamed() const { return unnamed_ && !named_; }

    // Counts `bytes` more written to the file, through its stream or another on it; never fails, as shapelib's
    // hooks count through it. A file that replaces another has its thread send its data to the disk a
    // stretch at a time meanwhile, as file systems that write a replacing file's data out when it takes the old
    // name (ext4 does) would otherwise hold up that rename for all of it, and bring it there a longer stretch at
    // a time, so that the flush before the rename finds little left. The writer doesn't wait for either.
    void wrote(std::uint64_t bytes);
    // The longer stretch: data sent leaves it in the disk's own cache, which a flush empties at a cost of its
    // own, and flushing as the writes go spreads that cost over them.
    static constexpr std::uint64_t flush_stretch = 64 << 20;

    // Fails with the system's reason for a failed write of this file: "Cannot write "TARGET": reason", or
    // within the message of the set the file belongs to.
    [[noreturn]] void fail_to_write() const;

private:
    friend class CommitOfFiles;

    static constexpr std::uint64_t disk_stretch = 8 << 20;

    // The sending thread's work, until it is stopped.
    void send_to_disk();
    // Stops the sending thread once a flush under way has ended.
    void stop_sending();
    // Stops the sending thread, waiting for a flush under way; fails as a flush at commit does if any flush of
    // the file failed, since a failed flush leaves the data's fate unknown and the next may not say so again.
    void wait_for_flushes();

    std::filesystem::path target_;
    std::string group_;
    std::filesystem::path temporary_;
    std::string set_message_;
    // The companions' paths beside the target.
    std::vector<std::filesystem::path> companions_;
    File file_;
    bool unnamed_ = false;
    // Whether the temporary name is on the disk: from the start for a named file, once given for an unnamed one.
    bool named_ = false;
    bool replacing_ = false;
    std::optional<platform::RemovedAtAbruptEnd> removed_at_abrupt_end_;
    std::uint64_t written_ = 0;
    // What the writer has handed to the sending thread, and what that thread met, under the mutex. A plain
    // flag stops the thread: a stop token's wait ends in an atomic wait, which GCC 12 can leave asleep for
    // good where the system has no futex (MinGW), and the commit would wait for that thread forever.
    std::mutex to_disk_mutex_;
    std::condition_variable handed_more_;
    std::uint64_t handed_to_disk_ = 0;
    bool stop_sending_ = false;
    std::error_code flush_failure_;
    // Of a file that replaces another, from its start: drops the cached data of the file being replaced while
    // the new one is written, then sends and flushes the new one's data as it is handed over.
    std::thread to_disk_;
};

using StagedFiles = std::vector<std::unique_ptr<StagedFile>>;

// A group of files put in place together, all or none. Destroyed without commit, it leaves the targets as they
// were and nothing beside them.
class OutputTransaction {
public:
    // `set_message` comes before the failure of a file of a set that the user knows as one (a Shapefile's
    // three): "Cannot write the Shapefile "PATH": ". Without one a failure names the file alone.
    explicit OutputTransaction(std::string set_message = {});
    ~OutputTransaction();
    OutputTransaction(const OutputTransaction&) = delete;
    OutputTransaction& operator=(const OutputTransaction&) = delete;

    // A new file for the target, after what killed writes left in its folder has been finished or undone.
    StagedFile& add(const std::filesystem::path& target, const StagingNeeds& needs = {});

    // Puts every file in place, or (inside a JointCommit on this thread) hands them to that commit.
    void commit();

private:
    std::string set_message_;
    std::string group_;
    StagedFiles files_;
    std::set<std::filesystem::path> folders_looked_at_;
};

// While one lives on a thread, the transactions committed on that thread are put in place only by its own
// commit, all together: the command line's two outputs of one input. Destroyed without commit, it leaves the
// targets as they were. Without replace_existing no existing file is replaced, not even one that comes to be
// there while the outputs are written: the commit then fails and leaves that file as it is.
class JointCommit {
public:
    explicit JointCommit(bool replace_existing = true);
    ~JointCommit();
    JointCommit(const JointCommit&) = delete;
    JointCommit& operator=(const JointCommit&) = delete;

    // Puts every file handed over in place; false, with nothing put in place, when a stop was asked for
    // (base/progress.h) before the files took their names.
    bool commit();

private:
    friend class OutputTransaction;

    std::string group_;
    StagedFiles files_;
    JointCommit* outer_;
    bool replace_existing_;
};

// While one lives, the program looks for what killed writes left in a folder once, at the first write into
// it, rather than at each transaction's: a batch into one folder would otherwise read the folder once per
// input.
class OnceAFolder {
public:
    OnceAFolder();
    ~OnceAFolder();
    OnceAFolder(const OnceAFolder&) = delete;
    OnceAFolder& operator=(const OnceAFolder&) = delete;
};

// Finishes or undoes what killed or failed writes of processes that no longer run left in the folder: a
// transaction marked ready (all its files complete, and on the disk where they replace others) is finished; of
// any other, the old files moved aside go back and its own files go. Fails naming the file that could not be
// moved.
void recover_folder(const std::filesystem::path& folder);

}  // namespace tarnquill
