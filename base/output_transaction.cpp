#include "base/output_transaction.h"

#include "base/error.h"
#include "base/platform_files.h"
#include "base/platform_processes.h"
#include "base/progress.h"
#include "base/temporary_names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "\"" + platform::path_to_utf8(path) + "\""; }

bool is_there(const fs::path& file) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(file, ignored));
}

// Left behind, a file of ours is what the next write into its folder removes.
void remove_if_there(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

enum class Step { write, flush, name, replace };

// A failure of one file: alone "Cannot write "TARGET": reason"; in a set the set's message, then the step.
[[noreturn]] void fail_at(const std::string& set_message, const fs::path& target, Step step,
                          const std::string& reason) {
    if (set_message.empty()) throw Error("Cannot write " + quoted(target) + ": " + reason);
    constexpr std::array<const char*, 4> before = {"writing ", "writing ", "naming ", "replacing "};
    constexpr std::array<const char*, 4> after = {" failed: ", " to the disk failed: ", " failed: ", " failed: "};
    const auto k = static_cast<std::size_t>(step);
    throw Error(set_message + before[k] + quoted(target) + after[k] + reason);
}

void flush_folders(const std::vector<fs::path>& targets, const std::string& set_message) {
    std::vector<fs::path> done;
    for (const fs::path& target : targets) {
        const fs::path folder = target.parent_path();
        if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
        done.push_back(folder);
        std::error_code ec;
        platform::flush_folder_to_disk(folder, ec);
        if (ec) {
            throw Error(set_message + quoted(target) +
                        " was replaced, but its folder could not be brought to the disk: " + ec.message());
        }
    }
}

// One file of a group as it is put in place.
struct Slot {
    fs::path target;
    fs::path fresh;  // the new file under its temporary name; empty once it has the target's name
    fs::path aside;  // where the target's old file goes meanwhile
    bool aside_taken = false;
    bool placed = false;
};

struct PlaceFailure {
    std::size_t slot;
    std::error_code ec;
};

// Moves a group's new files into their targets' places: every old file aside first, in slot order (a
// Shapefile's main file first, so that the old set stops being one at once), then every new file into its
// target's place in the reverse order, the first slot's last. Each step looks at what is there, so that the
// same moves finish what a killed process began. Stops at the first failure, the slots telling how far it came.
// Without replace_existing no old file is moved, and a target that has a file fails with file_exists.
std::optional<PlaceFailure> place(std::vector<Slot>& slots, bool write_through, bool replace_existing = true) {
    std::error_code ec;
    for (std::size_t k = 0; replace_existing && k < slots.size(); ++k) {
        Slot& slot = slots[k];
        if (slot.fresh.empty() || slot.aside_taken || !is_there(slot.target)) continue;
        platform::rename_file(slot.target, slot.aside, ec);
        if (ec) return PlaceFailure{k, ec};
        slot.aside_taken = true;
    }
    for (std::size_t k = slots.size(); k-- > 0;) {
        Slot& slot = slots[k];
        if (slot.fresh.empty()) continue;
        if (replace_existing) {
            platform::rename_file(slot.fresh, slot.target, ec, write_through);
        } else {
            platform::rename_file_no_replace(slot.fresh, slot.target, ec);
        }
        if (ec) return PlaceFailure{k, ec};
        slot.fresh.clear();
        slot.placed = true;
    }
    for (Slot& slot : slots) {
        if (slot.aside_taken) remove_if_there(slot.aside);
    }
    return std::nullopt;
}

// Puts back the old files of a group that failed or stopped before it was ready to be finished, and removes
// its new files, those at the targets of files that had none included. The new files under their temporary
// names go only once every old file is back: until then a later write needs them to tell what to undo.
// Stops at the first old file that can't go back.
std::optional<PlaceFailure> undo(std::vector<Slot>& slots) {
    std::error_code ec;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        Slot& slot = slots[k];
        if (slot.aside_taken) {
            platform::rename_file(slot.aside, slot.target, ec);
            if (ec) return PlaceFailure{k, ec};
            slot.aside_taken = false;
        } else if (slot.placed) {
            remove_if_there(slot.target);
        }
        slot.placed = false;
    }
    for (Slot& slot : slots) {
        if (!slot.fresh.empty()) remove_if_there(slot.fresh);
        slot.fresh.clear();
    }
    return std::nullopt;
}

// Folders looked at while a OnceAFolder lives.
struct FolderMemory {
    std::mutex mutex;
    int scopes = 0;
    std::set<fs::path> looked_at;
};
FolderMemory& folder_memory() {
    static FolderMemory memory;
    return memory;
}

// The transaction whose files the commits on this thread hand over.
JointCommit*& joint_on_this_thread() {
    return platform::per_thread([] { return static_cast<JointCommit*>(nullptr); });
}

// A target that came to have a file while its output was written, where none is to be replaced.
[[noreturn]] void fail_as_taken(const std::string& set_message, const fs::path& target) {
    fail_at(set_message, target, Step::replace, "a file of that name appeared meanwhile, and it is not replaced");
}

}  // namespace

// Puts staged files in place; the one place that does.
class CommitOfFiles {
public:
    // Puts the files in place together; false, with nothing put in place, when `stopped` says so before they
    // take their names. Without replace_existing a target that has a file fails the commit.
    static bool commit(StagedFiles& files, bool (*stopped)(), bool replace_existing = true) {
        if (files.empty()) return true;
        bool replacing = false;
        for (const auto& file : files) {
            if (!is_there(file->target_)) continue;
            if (!replace_existing) fail_as_taken(file->set_message_, file->target_);
            replacing = true;
        }
        for (const auto& file : files) complete(*file, replacing);
        if (files.size() == 1 && !has_companions_there(*files.front())) {
            commit_one(*files.front(), replacing, replace_existing);
            return true;
        }
        for (const auto& file : files) name(*file);
        if (stopped != nullptr && stopped()) return false;
        commit_group(files, replacing, replace_existing);
        return true;
    }

private:
    // The file's data written out, and on the disk when it replaces another: a power cut after the rename would
    // otherwise leave neither the old content nor the new. A fresh target has nothing to lose.
    static void complete(StagedFile& file, bool replacing) {
        if (std::fflush(file.stream()) != 0) file.fail_to_write();
        file.wait_for_flushes();
        if (replacing) flush_to_disk(file);
    }

    static void flush_to_disk(StagedFile& file) {
        std::error_code ec;
        platform::flush_to_disk(file.stream(), ec);
        if (ec) fail_at(file.set_message_, file.target_, Step::flush, ec.message());
    }

    // Gives an unnamed file its temporary name, and closes the file.
    static void name(StagedFile& file) {
        if (file.unnamed_) {
            std::error_code ec;
            platform::name_unnamed_file(file.stream(), file.temporary_, ec);
            if (ec) fail_at(file.set_message_, file.target_, Step::name, ec.message());
            file.named_ = true;
            file.removed_at_abrupt_end_.emplace(file.temporary_);
        }
        close(file);
    }

    static void close(StagedFile& file) {
        if (std::fclose(file.file_.release()) != 0) file.fail_to_write();
    }

    // A file alone replaces its target in one rename. A fresh target is an unnamed file's first name.
    static void commit_one(StagedFile& file, bool replacing, bool replace_existing) {
        std::error_code ec;
        if (file.unnamed_ && !replacing) {
            platform::name_unnamed_file(file.stream(), file.target_, ec);
            if (!ec) {
                if (std::fclose(file.file_.release()) != 0) {
                    const int error = errno;
                    remove_if_there(file.target_);
                    fail_at(file.set_message_, file.target_, Step::write, std::strerror(error));
                }
                return;
            }
            if (ec != std::errc::file_exists) fail_at(file.set_message_, file.target_, Step::name, ec.message());
            if (!replace_existing) fail_as_taken(file.set_message_, file.target_);
            replacing = true;
            flush_to_disk(file);
        }
        // A name can't be given over another: an unnamed file replaces its target through its temporary name,
        // named and renamed in two calls right after each other, so that a kill between them is the one way
        // that name can stay behind (and the next write into the folder removes it). A named file is closed
        // first, as Windows renames no open file.
        if (file.unnamed_) {
            platform::name_unnamed_file(file.stream(), file.temporary_, ec);
            if (ec) fail_at(file.set_message_, file.target_, Step::name, ec.message());
            file.named_ = true;
        } else {
            close(file);
        }
        file.removed_at_abrupt_end_.reset();
        if (replace_existing) {
            platform::rename_file(file.temporary_, file.target_, ec, replacing);
        } else {
            platform::rename_file_no_replace(file.temporary_, file.target_, ec);
            // Still named, the file under its temporary name goes with the transaction.
            if (ec == std::errc::file_exists) fail_as_taken(file.set_message_, file.target_);
        }
        if (ec) fail_at(file.set_message_, file.target_, Step::replace, ec.message());
        file.named_ = false;
        // The data is on the disk already, so the new file stays whatever closing says.
        if (file.file_ && std::fclose(file.file_.release()) != 0) {
            throw Error(file.set_message_ + quoted(file.target_) +
                        " was replaced, but closing it failed: " + std::strerror(errno));
        }
        if (replacing) flush_folders({file.target_}, file.set_message_);
    }

    static bool has_companions_there(const StagedFile& file) {
        return std::any_of(file.companions_.begin(), file.companions_.end(), is_there);
    }

    // Moves the companions found beside the targets aside. This comes before the ready marks: a write killed
    // before them gets them back with its old files, one killed after them finds them aside and removes them. A
    // companion that the group writes anew (a Shapefile's .prj) is replaced with the rest of the set instead.
    static std::vector<Slot> companions_aside(const StagedFiles& files) {
        std::vector<Slot> moved;
        const auto written_anew = [&](const fs::path& companion) {
            return std::any_of(files.begin(), files.end(),
                               [&](const auto& file) { return file->target_ == companion; });
        };
        for (const auto& file : files) {
            for (const fs::path& companion : file->companions_) {
                if (!is_there(companion) || written_anew(companion)) continue;
                Slot slot{companion, {}, temporary_name(companion, file->group_, TemporaryRole::aside)};
                std::error_code ec;
                platform::rename_file(slot.target, slot.aside, ec);
                if (ec) {
                    undo(moved);
                    fail_at(file->set_message_, file->target_, Step::replace, ec.message());
                }
                slot.aside_taken = true;
                moved.push_back(std::move(slot));
            }
        }
        return moved;
    }

    // Several files, all named and complete, are first marked ready, beside the first of them in each folder
    // they go to: from then on a later write into that folder finishes the group should this process not. Then
    // they take their targets' places, and the marks go last; the companions of the old files go with them.
    static void commit_group(StagedFiles& files, bool replacing, bool replace_existing) {
        std::vector<Slot> companions = companions_aside(files);
        std::vector<fs::path> marks, targets;
        for (const auto& file : files) {
            const fs::path mark = temporary_name(file->target_, file->group_, TemporaryRole::ready);
            targets.push_back(file->target_);
            if (std::any_of(marks.begin(), marks.end(),
                            [&](const fs::path& made) { return made.parent_path() == mark.parent_path(); })) {
                continue;
            }
            if (File made{platform::open_file_utf8(mark, "wbx")}; !made || std::fclose(made.release()) != 0) {
                const int error = errno;
                for (const fs::path& made_before : marks) remove_if_there(made_before);
                undo(companions);
                fail_at(file->set_message_, file->target_, Step::replace, std::strerror(error));
            }
            marks.push_back(mark);
        }
        std::vector<Slot> slots;
        for (const auto& file : files) {
            file->removed_at_abrupt_end_.reset();
            // The slots own the names from here on.
            file->named_ = false;
            slots.push_back(
                {file->target_, file->temporary_, temporary_name(file->target_, file->group_, TemporaryRole::aside)});
        }
        // Never placed, they are moved back by an undoing and removed once the new files are in place.
        slots.insert(slots.end(), companions.begin(), companions.end());
        if (const std::optional<PlaceFailure> failure = place(slots, replacing, replace_existing)) {
            const StagedFile& failed = *files[failure->slot];
            take_back(slots, marks);
            if (failure->ec == std::errc::file_exists && !replace_existing)
                fail_as_taken(failed.set_message_, failed.target_);
            fail_at(failed.set_message_, failed.target_, Step::replace, failure->ec.message());
        }
        for (const fs::path& mark : marks) remove_if_there(mark);
        if (replacing) flush_folders(targets, files.front()->set_message_);
    }

    // Undoes a group that failed while its files took their places. The marks go first, so that whatever fails
    // after them a later write goes on undoing the group rather than finishing it; a mark that can't be removed
    // leaves the group for a later write to finish, all its new files being complete.
    static void take_back(std::vector<Slot>& slots, const std::vector<fs::path>& marks) {
        for (const fs::path& mark : marks) {
            std::error_code ec;
            fs::remove(mark, ec);
            if (ec) return;
        }
        undo(slots);
    }
};

StagedFile::StagedFile(fs::path target, const std::string& group, std::string set_message, const StagingNeeds& needs)
    : target_(std::move(target)),
      group_(group),
      temporary_(temporary_name(target_, group)),
      set_message_(std::move(set_message)) {
    companions_ = needs.companions;
    std::error_code ec;
    const fs::file_status existing = fs::status(target_, ec);
    if (fs::is_directory(existing)) {
        if (set_message_.empty()) throw Error("Cannot write " + quoted(target_) + ": it is a folder.");
        throw Error(set_message_ + quoted(target_) + " is a folder.");
    }
    // Only a regular file has data to send ahead or drop; a pipe or device in the target's place is just
    // replaced by the new file.
    replacing_ = fs::is_regular_file(existing);
    if (!needs.named) file_.reset(platform::open_unnamed_file(target_.parent_path()));
    unnamed_ = file_ != nullptr;
    if (!unnamed_) {
        // "x": never reuse a file that happens to exist under the temporary name.
        file_.reset(platform::open_file_utf8(temporary_, "w+bx"));
        if (!file_) fail_to_write();
        named_ = true;
        removed_at_abrupt_end_.emplace(temporary_);
    }
    // Writers bring their own buffers; one more would only copy the data again.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    if (!replacing_) return;
    try {
        to_disk_ = std::thread([this] { send_to_disk(); });
    } catch (...) {
        // No destructor runs for a file that was never made whole.
        file_.reset();
        if (named_) remove_if_there(temporary_);
        throw;
    }
}

StagedFile::~StagedFile() {
    stop_sending();
    file_.reset();
    // An unnamed file goes with its last handle.
    if (named_) remove_if_there(temporary_);
}

void StagedFile::wrote(std::uint64_t bytes) {
    written_ += bytes;
    // Only this thread changes what was handed over.
    if (!replacing_ || written_ - handed_to_disk_ < disk_stretch) return;
    {
        const std::lock_guard lock(to_disk_mutex_);
        handed_to_disk_ = written_;
    }
    handed_more_.notify_one();
}

void StagedFile::send_to_disk() {
    // The old file's cached data goes now rather than in the rename that replaces it.
    platform::drop_cached_data(target_);
    std::uint64_t sent = 0;
    std::uint64_t flushed = 0;
    std::unique_lock lock(to_disk_mutex_);
    for (;;) {
        handed_more_.wait(lock, [&] { return stop_sending_ || handed_to_disk_ > sent; });
        if (stop_sending_) return;
        const std::uint64_t written = handed_to_disk_;
        lock.unlock();
        platform::start_writing_to_disk(file_.get(), sent, written - sent);
        sent = written;
        std::error_code ec;
        if (written - flushed >= flush_stretch) {
            platform::flush_to_disk(file_.get(), ec);
            flushed = written;
        }
        lock.lock();
        if (ec && !flush_failure_) flush_failure_ = ec;
    }
}

void StagedFile::stop_sending() {
    if (!to_disk_.joinable()) return;
    {
        const std::lock_guard lock(to_disk_mutex_);
        stop_sending_ = true;
    }
    handed_more_.notify_one();
    to_disk_.join();
}

void StagedFile::wait_for_flushes() {
    stop_sending();
    if (flush_failure_) fail_at(set_message_, target_, Step::flush, flush_failure_.message());
}

void StagedFile::fail_to_write() const { fail_at(set_message_, target_, Step::write, std::strerror(errno)); }

OutputTransaction::OutputTransaction(std::string set_message) : set_message_(std::move(set_message)) {
    const JointCommit* joint = joint_on_this_thread();
    group_ = joint != nullptr ? joint->group_ : new_temporary_group();
}

OutputTransaction::~OutputTransaction() = default;

StagedFile& OutputTransaction::add(const fs::path& target, const StagingNeeds& needs) {
    const fs::path folder = target.parent_path();
    if (!folders_looked_at_.contains(folder)) {
        FolderMemory& memory = folder_memory();
        std::unique_lock lock(memory.mutex);
        std::error_code ec;
        const fs::path known = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
        if (memory.scopes == 0 || !memory.looked_at.contains(known)) {
            try {
                recover_folder(folder);
            } catch (const Error& e) {
                throw Error((set_message_.empty() ? "Cannot write " + quoted(target) + ": " : set_message_) + e.what());
            }
            if (memory.scopes > 0) memory.looked_at.insert(known);
        }
        folders_looked_at_.insert(folder);
    }
    files_.push_back(std::make_unique<StagedFile>(target, group_, set_message_, needs));
    return *files_.back();
}

void OutputTransaction::commit() {
    if (JointCommit* joint = joint_on_this_thread()) {
        for (auto& file : files_) joint->files_.push_back(std::move(file));
        files_.clear();
        return;
    }
    CommitOfFiles::commit(files_, nullptr);
    files_.clear();
}

JointCommit::JointCommit(bool replace_existing)
    : group_(new_temporary_group()), outer_(joint_on_this_thread()), replace_existing_(replace_existing) {
    joint_on_this_thread() = this;
}

JointCommit::~JointCommit() { joint_on_this_thread() = outer_; }

bool JointCommit::commit() {
    joint_on_this_thread() = outer_;
    const bool done = CommitOfFiles::commit(files_, &stop_requested, replace_existing_);
    files_.clear();
    return done;
}

OnceAFolder::OnceAFolder() {
    FolderMemory& memory = folder_memory();
    const std::lock_guard lock(memory.mutex);
    ++memory.scopes;
}

OnceAFolder::~OnceAFolder() {
    FolderMemory& memory = folder_memory();
    const std::lock_guard lock(memory.mutex);
    if (--memory.scopes == 0) memory.looked_at.clear();
}

void recover_folder(const fs::path& folder) {
    // What each ended transaction left, target by target.
    struct Left {
        fs::path written, aside;
    };
    struct Group {
        std::map<fs::path, Left> files;
        fs::path ready;
        fs::path first;  // the target beside which the ready mark stands: its file takes its name last
    };
    std::map<std::string, Group> groups;
    std::map<unsigned long, bool> running;
    std::error_code ec;
    // A folder that can't be read holds nothing to finish; a write into it fails on its own.
    for (fs::directory_iterator entry(folder.empty() ? fs::path(".") : folder, ec), end; !ec && entry != end;
         entry.increment(ec)) {
        const std::optional<TemporaryName> name = read_temporary_name(entry->path());
        if (!name) continue;
        // Another copy of the program may be writing to the same folder.
        const auto [known, fresh] = running.try_emplace(name->process, false);
        if (fresh) known->second = platform::process_running(name->process);
        if (known->second) continue;
        Group& group = groups[name->group];
        switch (name->role) {
            case TemporaryRole::written: group.files[name->target].written = entry->path(); break;
            case TemporaryRole::aside: group.files[name->target].aside = entry->path(); break;
            case TemporaryRole::ready:
                group.ready = entry->path();
                group.first = name->target;
                break;
        }
    }
    for (auto& [id, group] : groups) {
        std::vector<Slot> slots;
        for (const auto& [target, left] : group.files) {
            slots.push_back(
                {target, left.written, temporary_name(target, id, TemporaryRole::aside), !left.aside.empty(), false});
        }
        // Clang before 16 can't capture a structured binding.
        const fs::path& first = group.first;
        std::stable_partition(slots.begin(), slots.end(), [&](const Slot& slot) { return slot.target == first; });
        const bool finish = !group.ready.empty();
        if (const std::optional<PlaceFailure> failure = finish ? place(slots, true) : undo(slots)) {
            throw Error("replacing " + quoted(slots[failure->slot].target) + " failed: " + failure->ec.message());
        }
        if (finish) {
            remove_if_there(group.ready);
            std::vector<fs::path> targets;
            for (const Slot& slot : slots) targets.push_back(slot.target);
            flush_folders(targets, "");
        }
    }
}

}  // namespace tarnquill
