#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The heap: how the C library's allocator keeps and asks for memory, and the ceiling the program sets itself.
namespace tarnquill::platform {

// GEOS allocates and frees a great deal. The C library's allocator would hand freed memory back to the system
// at once and fetch fresh pages soon after, each page a fault; this makes it keep up to 32 MB of freed memory
// for reuse, in at most eight heaps whatever the thread count. Blocks of 4 MB and more come from mappings of
// their own, handed back when freed: the few large polygons of a file would otherwise leave their share of the
// heap behind, in pieces that later work doesn't fit. Smaller blocks stay in the heap, as a file of many
// polygons of a few hundred thousand positions would otherwise fetch fresh pages for each of their buffers. A
// no-op where the allocator isn't glibc's. The program calls it once at its start.
void keep_freed_memory_for_reuse();
// Hands the memory kept for reuse back to the system: once a run is over and the program waits, or before a
// step that needs much of it anew.
void release_kept_memory();

// While one lives, a heap hands the memory freed at its top back to the system once a few MB lie there,
// rather than keeping up to 32 MB of it for reuse. For the work on a very large polygon: glibc gives each
// thread a heap of its own, and release_kept_memory does not shrink their tops, so each heap that earlier work
// ran in would keep up to 32 MB resident beneath it. The setting is the allocator's: it holds for every thread
// while one lives, so one lives at a time, and its end puts back keep_freed_memory_for_reuse's. A no-op where
// the allocator isn't glibc's.
class PromptHandBack {
public:
    PromptHandBack();
    ~PromptHandBack();
    PromptHandBack(const PromptHandBack&) = delete;
    PromptHandBack& operator=(const PromptHandBack&) = delete;
};

// Every fresh page of the heap costs a page fault, and GEOS's geometries fill a few hundred MB on a large file.
// Where the system hands out 2 MB pages on request only, glibc's allocator asks for them when a setting in the
// environment says so, read once at the program's start. This starts the program over with that setting added;
// the restarted program puts the environment back as it was, so programs it starts see the user's own. Returns
// at once where nothing needs doing, and carries on as before if the restart fails. Called first in main.
void restart_with_huge_page_heap(char** argv);

// What the program's memory ceiling is made of: read from the system by limit_memory_to_ceiling.
struct MemoryFacts {
    std::uint64_t physical = 0;  // bytes of physical memory, 0 where unknown
    // The texts of the memory limit files of the process's control group and of the groups above it (v2's
    // memory.max, v1's memory.limit_in_bytes): bytes, or "max" for none.
    std::vector<std::string> group_limits;
    std::optional<std::uint64_t> data_limit;           // the caller's RLIMIT_DATA; none when unlimited
    std::optional<std::uint64_t> address_space_limit;  // the caller's RLIMIT_AS; none when unlimited
    std::uint64_t data_in_use = 0;                     // the process's data mappings already there
};

// The most the process's data mappings may take: what they take already (libraries, stacks, a sanitizer's
// shadow) and the heap's share of the physical memory or the control group's limit, whichever is smaller,
// less room for the rest of the system; never more than a limit of the caller's. None when nothing is known.
std::optional<std::uint64_t> data_ceiling(const MemoryFacts& facts);

// Sets the data limit of the process (RLIMIT_DATA) to data_ceiling, never raising the caller's, so that the
// heap running out is a std::bad_alloc where it happens instead of the system killing the program, or the
// whole desktop stalling first. Programs call it at their start, after restart_with_huge_page_heap. A no-op
// where allocations fail on their own once memory runs out (Windows commits every page it hands out).
void limit_memory_to_ceiling();

// Whether the system hands out huge pages on request only ("always" needs no request, "never" grants none).
bool huge_pages_on_request();

// The allocator setting for the restart: the user's settings with huge pages added, or nothing when the user's
// settings already say something about huge pages.
std::optional<std::string> tunables_with_huge_page_heap(const char* current);
// The variable that tells the restarted program what the allocator setting was before: absent, "-" for unset,
// "+" followed by the user's settings.
inline constexpr const char* restart_marker_variable = "TARNQUILL_HEAP_RESTARTED";

}  // namespace tarnquill::platform
