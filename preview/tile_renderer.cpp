/*
 * Keeps a store of drawn tiles filled from a background thread. set_scene and show record a
 * request under the mutex, stop the drawing in progress and wake serve, which copies the request,
 * lists the view's missing tiles and has draw spread them over the workers. Each finished image
 * goes through keep into kept_, where ready_tiles finds it. Every request has its own stop source,
 * and its token is checked under the same mutex before a result is stored, so a superseded drawing
 * leaves nothing behind.
 */
#include "preview/tile_renderer.h"

#include "base/parallel.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace tarnquill::preview {
namespace {

// Division rounding down, where plain integer division rounds towards zero: pixels 0 to 255 give
// tile 0, -1 and -256 give -1, and -257 gives -2. Without it the tiles on both sides of the origin
// would share number 0.
std::int64_t tile_below(std::int64_t pixel) {
    const std::int64_t size = TileRenderer::tile_size;
    return pixel >= 0 ? pixel / size : -((-pixel + size - 1) / size);
}

}  // namespace

// The thread starts waiting at once; asked_ is false, so it draws nothing before the first
// set_scene or show.
TileRenderer::TileRenderer(std::function<void()> tile_ready)
    : tile_ready_(std::move(tile_ready)), thread_([this](std::stop_token ending) { serve(ending); }) {}

TileRenderer::~TileRenderer() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A request still pending is then taken up with a token already stopped, so its tiles are
        // skipped. The thread itself is joined when thread_ is destroyed.
        drawing_.request_stop();
    }
    thread_.request_stop();
}

std::vector<TileRenderer::TileKey> TileRenderer::tiles_of(const View& view) {
    std::vector<TileKey> tiles;
    if (view.width <= 0 || view.height <= 0) return tiles;
    const std::int64_t left = view.left(), top = view.top();
    // The -1 names the last pixel inside the view: from left 200 and width 600 the pixels run to
    // 799, which gives columns 0 to 3.
    for (std::int64_t row = tile_below(top); row <= tile_below(top + view.height - 1); ++row) {
        for (std::int64_t column = tile_below(left); column <= tile_below(left + view.width - 1); ++column) {
            tiles.push_back({view.zoom, column, row});
        }
    }
    return tiles;
}

void TileRenderer::set_scene(Scene scene) {
    const std::lock_guard<std::mutex> lock(mutex_);
    scene_ = std::move(scene);
    // Clearing and stopping happen under one lock, so no tile of the old scene can slip in after
    // the clearing.
    kept_.clear();
    drawing_.request_stop();
    // A stopped source stays stopped, so the new request needs a fresh one.
    drawing_ = std::stop_source();
    asked_ = true;
    finished_ = false;
    wanted_.notify_all();
}

void TileRenderer::show(const View& view) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Asking for the same view again does nothing, except after a failure, when it tries again.
    if (view == view_ && !failure_) return;
    view_ = view;
    drawing_.request_stop();
    drawing_ = std::stop_source();
    asked_ = true;
    finished_ = false;
    wanted_.notify_all();
}

// A view without pixels has no tiles and counts as complete. The images returned stay usable after
// their tiles are dropped from kept_.
std::vector<TileRenderer::PlacedTile> TileRenderer::ready_tiles(const View& view, bool& complete) {
    std::vector<PlacedTile> placed;
    complete = true;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const TileKey& key : tiles_of(view)) {
        const auto kept = kept_.find(key);
        if (kept == kept_.end()) {
            complete = false;
            continue;
        }
        kept->second.used = ++uses_;
        // Tiles that reach over the view's left or top edge get negative places: column 0 with
        // left at 200 goes to x = -200.
        placed.push_back({QPoint(static_cast<int>(key.column * tile_size - view.left()),
                                 static_cast<int>(key.row * tile_size - view.top())),
                          kept->second.image});
    }
    return placed;
}

bool TileRenderer::finished() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

std::exception_ptr TileRenderer::failure() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void TileRenderer::serve(std::stop_token ending) {
    for (;;) {
        std::vector<TileKey> missing;
        Scene scene;
        std::stop_token stop;
        View view;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // False comes back only when the thread is to end and no request is waiting.
            if (!wanted_.wait(lock, ending, [&] { return asked_; })) return;
            // Reset under the lock that also covers the copies below, so a request arriving later
            // starts another round and is not lost.
            asked_ = false;
            failure_ = nullptr;
            view = view_;
            scene = scene_;
            stop = drawing_.get_token();
            // The view's kept tiles count as used now, so that making room for its new ones never drops them.
            for (const TileKey& key : tiles_of(view)) {
                const auto kept = kept_.find(key);
                if (kept == kept_.end()) {
                    missing.push_back(key);
                } else {
                    kept->second.used = ++uses_;
                }
            }
        }
        // The middle of the view first.
        const double middle_x = static_cast<double>(view.left()) + view.width / 2.0;
        const double middle_y = static_cast<double>(view.top()) + view.height / 2.0;
        const auto distance = [&](const TileKey& key) {
            return std::hypot((static_cast<double>(key.column) + 0.5) * tile_size - middle_x,
                              (static_cast<double>(key.row) + 0.5) * tile_size - middle_y);
        };
        std::stable_sort(missing.begin(), missing.end(),
                         [&](const TileKey& a, const TileKey& b) { return distance(a) < distance(b); });
        std::exception_ptr failure;
        // An exception leaving the thread would end the program; it is kept for failure() to hand
        // over.
        try {
            draw(missing, scene, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // A superseded drawing must not report its end or its failure as those of the newer
            // request.
            if (stop.stop_requested()) continue;
            failure_ = failure;
            finished_ = true;
        }
        tile_ready_();
    }
}

void TileRenderer::draw(const std::vector<TileKey>& tiles, const Scene& scene, const std::stop_token& stop) {
    // Equal weights: parallel_for hands the tiles out in list order.
    const std::vector<std::size_t> weights(tiles.size(), 1);
    parallel_for(weights, [&](std::size_t t) {
        if (stop.stop_requested()) return;
        const TileKey& key = tiles[t];
        const double u = units_per_pixel_at(key.zoom);
        // Rows count downwards while working y grows upwards, hence the minus: at zoom 0, column 2
        // and row 1 start at (512, -256).
        const Frame frame{static_cast<double>(key.column * tile_size) * u,
                          -static_cast<double>(key.row * tile_size) * u, u, tile_size, tile_size};
        QImage image(tile_size, tile_size, QImage::Format_ARGB32_Premultiplied);
        // QImage reports a failed allocation as a null image; as an exception it reaches serve.
        if (image.isNull()) throw std::bad_alloc();
        if (!draw_frame(image, frame, scene, stop)) return;
        // Stored before the callback, so that whoever it tells finds the tile in place.
        keep(key, std::move(image), stop);
        tile_ready_();
    });
}

void TileRenderer::keep(const TileKey& key, QImage image, const std::stop_token& stop) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // show and set_scene stop the token while holding this mutex, so once they return no older
    // tile can be stored.
    if (stop.stop_requested()) return;
    kept_[key] = {std::move(image), ++uses_};
    // About three views' worth of tiles, the least recently used going first; the view's own stay.
    const std::size_t view_tiles = tiles_of(view_).size();
    // A view of 20 tiles keeps 64, one of 40 keeps 120.
    const std::size_t most = std::max<std::size_t>(64, 3 * view_tiles);
    while (kept_.size() > most) {
        auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        kept_.erase(oldest);
    }
}

}  // namespace tarnquill::preview
