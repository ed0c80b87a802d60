#include "base/platform_memory.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnquill::platform {

namespace {

// glibc gives each thread that allocates a heap of its own, up to eight times the processors, and what a
// thread frees stays in its heap for that heap's later work: with a heap for each of 64 threads, the memory held
// so grew with the thread count. Threads beyond this many share the heaps.
constexpr int max_heaps = 8;
constexpr int kept_free_bytes = 32 << 20;
constexpr int kept_top_pad_bytes = 16 << 20;
// Low enough that a heap keeps little beyond what the next few polygons take, high enough that GEOS's own
// frees and allocations don't fetch pages anew for each.
constexpr int prompt_free_bytes = 4 << 20;
constexpr int prompt_top_pad_bytes = 1 << 20;

}  // namespace

void keep_freed_memory_for_reuse() {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, max_heaps);
    mallopt(M_TRIM_THRESHOLD, kept_free_bytes);
    mallopt(M_TOP_PAD, kept_top_pad_bytes);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

// mallopt changes two sizes under the allocator's lock; other threads allocating meanwhile see the old or the
// new size, either of which is sound.
PromptHandBack::PromptHandBack() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, prompt_free_bytes);
    mallopt(M_TOP_PAD, prompt_top_pad_bytes);
#endif
}

PromptHandBack::~PromptHandBack() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, kept_free_bytes);
    mallopt(M_TOP_PAD, kept_top_pad_bytes);
#endif
}

void release_kept_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

namespace {

// The system's share of the memory the heap could have: an eighth, at least 512 MB, never more than half.
std::uint64_t heap_share(std::uint64_t total) {
    constexpr std::uint64_t least_room = std::uint64_t{512} << 20;
    return total - std::min(std::max(total / 8, least_room), total / 2);
}

// A limit file's bytes; none for "max", an empty file or one that says something else.
std::optional<std::uint64_t> group_limit_bytes(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::uint64_t> data_ceiling(const MemoryFacts& facts) {
    std::optional<std::uint64_t> memory;
    if (facts.physical != 0) memory = facts.physical;
    for (const std::string& text : facts.group_limits) {
        // Version 1 says "no limit" with the largest page-aligned number, which the physical memory undercuts.
        if (const std::optional<std::uint64_t> bytes = group_limit_bytes(text))
            memory = std::min(memory.value_or(*bytes), *bytes);
    }
    std::optional<std::uint64_t> ceiling;
    if (memory) {
        const std::uint64_t share = heap_share(*memory);
        ceiling = facts.data_in_use > std::numeric_limits<std::uint64_t>::max() - share
                      ? std::numeric_limits<std::uint64_t>::max()
                      : facts.data_in_use + share;
    }
    for (const std::optional<std::uint64_t>& caller : {facts.data_limit, facts.address_space_limit}) {
        if (caller) ceiling = std::min(ceiling.value_or(*caller), *caller);
    }
    return ceiling;
}

namespace {

#ifdef __linux__
std::string first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool in_list(std::string_view list, std::string_view item) {
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (list.substr(at, comma - at) == item) return true;
        at = comma + 1;
    }
    return false;
}

// Where a control group hierarchy is mounted, and the group its mount shows at the mount point.
struct GroupMount {
    std::string root;
    std::filesystem::path point;
};

// The limit files' texts of the process's control group and of the groups above it, in the version 2
// hierarchy and in version 1's memory hierarchy, as far as they are mounted.
std::vector<std::string> group_limit_texts() {
    std::optional<GroupMount> unified, memory;
    std::ifstream mounts("/proc/self/mountinfo");
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS"
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-") {
        }
        std::string type, source, options;
        fields >> type >> source >> options;
        if (type == "cgroup2" && !unified) unified = GroupMount{root, point};
        if (type == "cgroup" && !memory && in_list(options, "memory")) memory = GroupMount{root, point};
    }
    std::vector<std::string> texts;
    std::ifstream groups("/proc/self/cgroup");
    // "ID:CONTROLLERS:PATH", version 2's line with no controllers.
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const bool version_2 = controllers.empty();
        const std::optional<GroupMount>& mount = version_2                        ? unified
                                                 : in_list(controllers, "memory") ? memory
                                                                                  : std::nullopt;
        if (!mount) continue;
        std::string_view path = std::string_view(line).substr(second + 1);
        // A group outside the mounted part (seen from another namespace) has the mount point for its folder.
        path = path.starts_with(mount->root) ? path.substr(mount->root.size()) : std::string_view();
        std::filesystem::path folder = mount->point;
        const auto read_limit = [&] {
            const std::string text = first_line(folder / (version_2 ? "memory.max" : "memory.limit_in_bytes"));
            if (!text.empty()) texts.push_back(text);
        };
        read_limit();
        for (const std::filesystem::path& part : std::filesystem::path(path).relative_path()) {
            folder /= part;
            read_limit();
        }
    }
    return texts;
}

// The data mappings of the process, from VmData in /proc/self/status.
std::uint64_t data_in_use() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmData:")) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return 0;
}

std::optional<std::uint64_t> caller_limit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}
#endif

}  // namespace

void limit_memory_to_ceiling() {
#ifdef __linux__
    MemoryFacts facts;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        facts.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    facts.group_limits = group_limit_texts();
    facts.data_limit = caller_limit(RLIMIT_DATA);
    facts.address_space_limit = caller_limit(RLIMIT_AS);
    facts.data_in_use = data_in_use();
    const std::optional<std::uint64_t> ceiling = data_ceiling(facts);
    rlimit limit{};
    if (!ceiling || getrlimit(RLIMIT_DATA, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= *ceiling) return;
    limit.rlim_cur = static_cast<rlim_t>(*ceiling);
    if (limit.rlim_max != RLIM_INFINITY) limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    setrlimit(RLIMIT_DATA, &limit);
#endif
}

bool huge_pages_on_request() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(mode, text);
    return text.find("[madvise]") != std::string::npos;
}

std::optional<std::string> tunables_with_huge_page_heap(const char* current) {
    const std::string_view settings = current != nullptr ? current : "";
    if (settings.find("glibc.malloc.hugetlb") != std::string_view::npos) return std::nullopt;
    std::string result(settings);
    if (!result.empty()) result += ':';
    result += "glibc.malloc.hugetlb=1";
    return result;
}

namespace {

#ifdef __GLIBC__
constexpr const char* tunables_variable = "GLIBC_TUNABLES";

void put_back_tunables(std::string_view before) {
    if (before.starts_with('+')) {
        setenv(tunables_variable, std::string(before.substr(1)).c_str(), 1);
    } else {
        unsetenv(tunables_variable);
    }
}
#endif

}  // namespace

void restart_with_huge_page_heap(char** argv) {
#ifdef __GLIBC__
    if (const char* before = std::getenv(restart_marker_variable)) {
        put_back_tunables(before);
        unsetenv(restart_marker_variable);
        return;
    }
    if (argv == nullptr || argv[0] == nullptr || !huge_pages_on_request()) return;
    const char* current = std::getenv(tunables_variable);
    const std::optional<std::string> tunables = tunables_with_huge_page_heap(current);
    if (!tunables) return;
    const std::string before = current != nullptr ? "+" + std::string(current) : "-";
    setenv(restart_marker_variable, before.c_str(), 1);
    setenv(tunables_variable, tunables->c_str(), 1);
    execv("/proc/self/exe", argv);
    put_back_tunables(before);
    unsetenv(restart_marker_variable);
#else
    (void)argv;
#endif
}

}  // namespace tarnquill::platform
