#pragma once

#include "preview/frame_drawing.h"
#include "preview/view.h"

#include <QImage>
#include <QPoint>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

namespace tarnquill::preview {

// Draws views of a scene in tiles of 256 pixels on the worker threads, from a thread of its own, so that the
// caller never waits for a drawing. Tiles sit on the grid of the working coordinates' pixels at their zoom
// and are kept for later views: a pan draws only the tiles it uncovers, a zoom back draws nothing. A new
// view stops the drawing of the tiles the last one still lacked, a new scene every drawing.
class TileRenderer {
public:
    static constexpr int tile_size = 256;

    // tile_ready is called on a drawing thread once a tile of the view last asked for is ready, and once
    // more when the view is finished; it must not call back into the renderer.
    explicit TileRenderer(std::function<void()> tile_ready);
    ~TileRenderer();
    TileRenderer(const TileRenderer&) = delete;
    TileRenderer& operator=(const TileRenderer&) = delete;

    // Replaces what is drawn; the tiles kept go.
    void set_scene(Scene scene);
    // Asks for the tiles of a view; those kept from earlier views serve at once. The drawing of what an
    // earlier view still lacked stops: none of its tiles is kept once this returns.
    void show(const View& view);

    struct PlacedTile {
        QPoint at;  // in the view's pixels
        QImage image;
    };
    // The ready tiles of a view where they go in it; complete says whether every tile of it is there.
    std::vector<PlacedTile> ready_tiles(const View& view, bool& complete);
    // Whether the drawing of the view last asked for has ended: all its tiles ready, or a failure.
    bool finished() const;
    // What made the last drawing fail (running out of memory, a stop requested), or null.
    std::exception_ptr failure() const;

private:
    struct TileKey {
        int zoom;
        std::int64_t column, row;
        auto operator<=>(const TileKey&) const = default;
    };
    struct Kept {
        QImage image;
        std::uint64_t used = 0;
    };
    static std::vector<TileKey> tiles_of(const View& view);
    void serve(std::stop_token ending);
    void draw(const std::vector<TileKey>& tiles, const Scene& scene, const std::stop_token& stop);
    void keep(const TileKey& key, QImage image, const std::stop_token& stop);

    const std::function<void()> tile_ready_;
    mutable std::mutex mutex_;
    std::condition_variable_any wanted_;
    Scene scene_;
    View view_;
    bool asked_ = false;
    bool finished_ = true;
    std::exception_ptr failure_;
    std::stop_source drawing_;
    std::map<TileKey, Kept> kept_;
    std::uint64_t uses_ = 0;
    // Last, so that it starts once everything above is in place and ends before it goes.
    std::jthread thread_;
};

}  // namespace tarnquill::preview
