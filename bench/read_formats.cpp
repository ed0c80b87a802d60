// How long a reader takes over one file, alone: the file read RUNS times through its format's reader, each
// feature built as the run builds it (its GEOS polygon) on the reading thread and dropped, so that the formats'
// readers can be set side by side on the same polygons. Prints the median seconds, the polygons, the vertices
// and the process's peak memory; one file a process, so that the peak is that file's.
#include "base/error.h"
#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "processing/format_table.h"
#include "processing/geometry_rules.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tarnquill;

class CountingSink : public FeatureSink {
public:
    void add(FeatureBatch batch) override {
        for (std::size_t k = 0; k < batch.weights.size(); ++k) {
            const BuiltFeature feature = batch.build(k);
            if (!feature.geometry) continue;
            ++polygons;
            vertices += fn_vertex_count(feature.geometry.get());
        }
    }
    void declare_coordinate_system(std::string) override {}

    std::int64_t polygons = 0;
    std::int64_t vertices = 0;
};

double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: read_formats FILE [RUNS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        const FormatRow& row = input_row(path);
        std::vector<double> seconds;
        CountingSink last;
        for (int run = 0; run < runs; ++run) {
            CountingSink sink;
            const auto start = std::chrono::steady_clock::now();
            row.read(path, sink, ReaderSettings{});
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            last = sink;
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("%s\t%.3f s\t%lld polygons\t%lld vertices\t%.0f MB peak\n", path.c_str(),
                    seconds[seconds.size() / 2], static_cast<long long>(last.polygons),
                    static_cast<long long>(last.vertices), peak_mb());
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
