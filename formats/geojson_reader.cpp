#include "formats/geojson.h"

#include "base/error.h"
#include "base/file.h"
#include "base/names.h"
#include "base/number_text.h"
#include "base/progress.h"
#include "formats/json_source.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

using rapidjson::SizeType;

// Iterative, so that nesting costs heap rather than stack; one text at a time, for sequences. Numbers reach the
// handler as their text and are read with from_chars: RapidJSON 1.1.0's full-precision reading rounds numbers of
// more than 780 digits wrongly and reads out of bounds on some with hundreds of leading zeros. In situ, strings go
// to the source's buffer of fixed size and numbers are read where they stand (see JsonSource).
constexpr unsigned parse_flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag;

// Far deeper than GeoJSON nests; the parser's own stack grows with the nesting, so a hostile file must stop.
constexpr int deepest_nesting = 1000;
// A MultiPolygon's coordinates nest four arrays deep, positions innermost.
constexpr int deepest_coordinates = 4;

enum class Type : std::uint8_t {
    none,
    unknown,
    feature_collection,
    feature,
    point,
    multi_point,
    line_string,
    multi_line_string,
    polygon,
    multi_polygon,
    geometry_collection,
};

constexpr std::array<std::pair<std::string_view, Type>, 9> type_names = {{
    {"FeatureCollection", Type::feature_collection},
    {"Feature", Type::feature},
    {"Point", Type::point},
    {"MultiPoint", Type::multi_point},
    {"LineString", Type::line_string},
    {"MultiLineString", Type::multi_line_string},
    {"Polygon", Type::polygon},
    {"MultiPolygon", Type::multi_polygon},
    {"GeometryCollection", Type::geometry_collection},
}};

Type type_named(std::string_view name) {
    for (const auto& [text, type] : type_names) {
        if (text == name) return type;
    }
    return Type::unknown;
}

bool is_geometry(Type type) { return type >= Type::point; }

// The member that holds an object's content, the one member read of it; which one counts follows from its type.
enum class Content : std::uint8_t { none, features, geometry, geometries, coordinates };

Content content_named(std::string_view name) {
    if (name == "features") return Content::features;
    if (name == "geometry") return Content::geometry;
    if (name == "geometries") return Content::geometries;
    if (name == "coordinates") return Content::coordinates;
    return Content::none;
}

std::string_view name_of(Content content) {
    switch (content) {
        case Content::features: return "features";
        case Content::geometry: return "geometry";
        case Content::geometries: return "geometries";
        default: return "coordinates";
    }
}

// Points and lines have coordinates too, but nothing of them is read.
Content content_of(Type type) {
    switch (type) {
        case Type::feature_collection: return Content::features;
        case Type::feature: return Content::geometry;
        case Type::geometry_collection: return Content::geometries;
        case Type::polygon:
        case Type::multi_polygon: return Content::coordinates;
        default: return Content::none;
    }
}

// What a geometry gives its feature. A feature without polygons counts as a feature of the file all the same, and
// later steps count such features by why: either it has no polygon (a null geometry, points or lines, empty
// coordinates, a collection without polygons), or its coordinates can't be read (a position of fewer than two
// numbers, arrays nested too deep or not deep enough for its type), which a collection of any such member
// inherits. Ordered so that combining two is taking the larger.
enum class Outcome : std::uint8_t { no_polygon, polygons, unreadable };

Outcome combined(Outcome a, Outcome b) { return std::max(a, b); }

// The objects and arrays whose content is read; everything else is skipped.
enum class Role : std::uint8_t { root, feature, geometry, crs, crs_properties, features, geometries };

bool may_hold(Role role, Content content) {
    switch (role) {
        case Role::root: return true;
        case Role::feature: return content == Content::geometry;
        case Role::geometry: return content == Content::geometries || content == Content::coordinates;
        default: return false;
    }
}

// What the next value is to the handler.
enum class Slot : std::uint8_t {
    root,
    skipped,
    type,
    features,
    feature,
    geometry,
    geometries,
    coordinates,
    crs,
    crs_type,
    crs_properties,
    crs_name,
};

Slot slot_of(Content content) {
    switch (content) {
        case Content::features: return Slot::features;
        case Content::geometry: return Slot::geometry;
        case Content::geometries: return Slot::geometries;
        default: return Slot::coordinates;
    }
}

// What is wrong when a value of the wrong kind stands in a slot.
std::string misplaced(Slot slot) {
    switch (slot) {
        case Slot::root: return "the top level is neither a FeatureCollection, a Feature nor a geometry";
        case Slot::type: return "a type member is not a string";
        case Slot::features: return "the features member is not an array";
        case Slot::feature: return "an element of features is not a Feature";
        case Slot::geometry: return "a geometry is neither an object nor null";
        case Slot::geometries: return "a geometries member is not an array";
        case Slot::coordinates: return "a coordinate is not a number";
        case Slot::crs: return "the crs member is neither an object nor null";
        case Slot::crs_type: return "the crs member's type is not a string";
        case Slot::crs_properties: return "the crs member's properties are not an object";
        default: return "the crs member's name is not a string";
    }
}

// The authority and code of a crs name (urn:ogc:def:crs:AUTHORITY:[VERSION]:CODE,
// http://www.opengis.net/def/crs/AUTHORITY/VERSION/CODE or AUTHORITY:CODE, in any letter case), the authority in
// capitals; nothing for a name of another form.
std::string upper_case(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

std::optional<std::pair<std::string, std::string>> authority_code(std::string_view name) {
    const std::string upper = upper_case(name);
    std::size_t from = 0;
    char separator = ':';
    for (const std::string_view url : {"HTTP://WWW.OPENGIS.NET/DEF/CRS/", "HTTPS://WWW.OPENGIS.NET/DEF/CRS/"}) {
        if (upper.starts_with(url)) {
            from = url.size();
            separator = '/';
        }
    }
    if (upper.starts_with("URN:OGC:DEF:CRS:")) from = std::string_view("URN:OGC:DEF:CRS:").size();
    const std::size_t first = upper.find(separator, from);
    const std::size_t last = upper.rfind(separator);
    if (first == std::string::npos || first == from || last + 1 == upper.size()) return std::nullopt;
    return std::pair(upper.substr(from, first - from), std::string(name.substr(last + 1)));
}

// What a crs name declares: nothing for longitude and latitude on WGS 84, which positions are without one;
// AUTHORITY:CODE, a text PROJ reads whatever the case of a URL's scheme or the version in a URN, for a name of
// the forms above; any other name as it stands.
std::string definition_of_crs(const std::string& name) {
    const auto named = authority_code(name);
    if (!named) return name;
    const auto& [authority, code] = *named;
    const std::string upper = upper_case(code);
    const bool longitude_latitude = (authority == "OGC" && (upper == "CRS84" || upper == "CRS84H")) ||
                                    (authority == "EPSG" && upper == "4326") || (authority == "CRS" && upper == "84");
    return longitude_latitude ? std::string() : authority + ":" + code;
}

// The polygons of one feature, each a ring set (exterior first); none, and why, for a feature without polygons.
struct FeaturePolygons {
    std::vector<RingSet> polygons;
    bool multi = false;
    Loss loss = Loss::no_polygon;
};

// Positions beyond the workable range make the coordinates of the whole feature unreadable, as for a polygon.
BuiltFeature built_feature(const FeaturePolygons& feature) {
    if (feature.polygons.empty()) return {nullptr, feature.loss};
    if (!feature.multi) return feature_of_ring_set(feature.polygons.front());
    std::vector<Geometry> members;
    members.reserve(feature.polygons.size());
    for (const RingSet& rings : feature.polygons) {
        Geometry polygon = polygon_of_ring_set(rings);
        if (!polygon) return {nullptr, Loss::unreadable_coordinates};
        members.push_back(std::move(polygon));
    }
    return {make_collection(GEOS_MULTIPOLYGON, std::move(members)), Loss::none};
}

// Hands features on a batch of positions at a time. A feature counts for one position at least, so that features
// without polygons go on in batches too.
class FeatureBatches {
public:
    explicit FeatureBatches(FeatureSink& sink) : sink_(sink) {}

    void add(FeaturePolygons feature) {
        std::size_t positions = 0;
        std::size_t rings = 0;
        for (const RingSet& polygon : feature.polygons) {
            rings += polygon.size();
            for (const Coords& ring : polygon) positions += ring.size() / 2;
        }
        weights_.push_back(positions * rings);
        features_.push_back(std::move(feature));
        held_ += std::max<std::size_t>(positions, 1);
        if (held_ >= feature_batch_positions) hand_over();
    }

    void finish() { hand_over(); }

private:
    void hand_over() {
        if (features_.empty()) return;
        FeatureBatch batch;
        batch.weights = std::move(weights_);
        // Each feature's rings go as soon as it is built, on the thread that builds it.
        batch.build = [features = std::make_shared<std::vector<FeaturePolygons>>(std::move(features_))](std::size_t k) {
            const FeaturePolygons feature = std::move((*features)[k]);
            return built_feature(feature);
        };
        weights_.clear();
        features_.clear();
        held_ = 0;
        sink_.add(std::move(batch));
    }

    FeatureSink& sink_;
    std::vector<FeaturePolygons> features_;
    std::vector<std::size_t> weights_;
    std::size_t held_ = 0;
};

// An object or array being read. Its part of the shared buffers (the feature's polygons, the coordinates'
// positions and array ends) begins where they stood at its start, and goes when it ends.
struct Frame {
    Role role;
    std::size_t first_polygon;
    std::size_t first_position;
    std::size_t first_end;
    std::size_t features_before;  // features read before it
    Type type = Type::none;
    Content content = Content::none;
    // A feature's or collection's: what its geometry or member geometries gave, and a feature's geometry's type.
    Outcome outcome = Outcome::no_polygon;
    Type geometry_type = Type::none;
    // Of coordinates read: the depth of their positions (0 when they hold none) and whether they nest badly.
    int position_depth = 0;
    bool malformed = false;
};

// The end of an array of the coordinates being read, other than a position's.
struct ArrayEnd {
    int depth;              // the coordinates' own array is at depth 1
    std::size_t positions;  // read before it ended
};

// Reads the parser's events into features. Coordinates are read into shared buffers, their positions as x,y pairs
// and the ends of the arrays around the positions, and turned into rings once their geometry's type is known, as
// it may come after them.
class GeoJsonHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, GeoJsonHandler> {
public:
    GeoJsonHandler(JsonSource& source, FeatureSink& sink) : source_(source), sink_(sink), batches_(sink) {}

    // A failure of an event, kept while the parser stops.
    void rethrow_failure() const {
        if (failure_) std::rethrow_exception(failure_);
    }
    void finish() { batches_.finish(); }

    // RapidJSON's events: false stops the parser after a failure.
    bool StartObject() {
        return guarded([&] { start(true); });
    }
    bool StartArray() {
        return guarded([&] { start(false); });
    }
    bool EndObject(SizeType) {
        return guarded([&] { end_object(); });
    }
    bool EndArray(SizeType) {
        return guarded([&] { end_array(); });
    }
    bool Key(const char* text, SizeType length, bool) {
        return guarded([&] { key({text, length}); });
    }
    bool String(const char* text, SizeType length, bool) {
        return guarded([&] { string({text, length}); });
    }
    bool RawNumber(const char*, SizeType length, bool) {
        return guarded([&] { number(length); });
    }
    bool Null() {
        return guarded([&] { null(); });
    }
    bool Bool(bool) {
        return guarded([&] { scalar(); });
    }

private:
    template <class Work>
    bool guarded(const Work& work) {
        try {
            work();
            return true;
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    }

    // The message is its parts one after the other.
    template <class... Parts>
    [[noreturn]] void fail(const Parts&... parts) const {
        std::string message = "GeoJSON error in " + source_.name() + " at " + source_.location() + ": ";
        (message.append(std::string_view(parts)), ...);
        if (!message.ends_with('.')) message += '.';
        throw Error(message);
    }

    void start(bool object) {
        if (++depth_ > deepest_nesting) fail("values nest more than ", std::to_string(deepest_nesting), " deep");
        if (skipped_ > 0) {
            ++skipped_;
            return;
        }
        if (coordinate_depth_ > 0) {
            if (object) fail(misplaced(Slot::coordinates));
            open_coordinate_array();
            return;
        }
        switch (next_) {
            case Slot::skipped: skipped_ = 1; return;
            case Slot::root:
                if (object) return push(Role::root);
                break;
            case Slot::feature:
                if (object) return push(Role::feature);
                break;
            case Slot::geometry:
                if (object) return push(Role::geometry);
                break;
            case Slot::crs:
                if (object) {
                    crs_type_.clear();
                    crs_name_.reset();
                    return push(Role::crs);
                }
                break;
            case Slot::crs_properties:
                if (object) return push(Role::crs_properties);
                break;
            case Slot::features:
                if (!object) return push(Role::features);
                break;
            case Slot::geometries:
                if (!object) return push(Role::geometries);
                break;
            case Slot::coordinates:
                if (!object) return start_coordinates();
                break;
            default: break;
        }
        fail(misplaced(next_));
    }

    void push(Role role) {
        frames_.push_back({role, polygons_.size(), positions_.size() / 2, ends_.size(), features_read_});
        value_done();
    }

    // Sets what the next value is, once one is complete or a container opened: an element of the array it is in,
    // or a member's value once its name is read.
    void value_done() {
        if (frames_.empty()) {
            next_ = Slot::root;
            return;
        }
        const Role role = frames_.back().role;
        next_ = role == Role::features ? Slot::feature : role == Role::geometries ? Slot::geometry : Slot::skipped;
    }

    void end_skipped() {
        if (--skipped_ == 0) value_done();
    }

    void key(std::string_view name) {
        if (skipped_ == 0) next_ = member_slot(frames_.back(), name);
    }

    Slot member_slot(Frame& frame, std::string_view name) {
        if (frame.role == Role::crs)
            return name == "type" ? Slot::crs_type : name == "properties" ? Slot::crs_properties : Slot::skipped;
        if (frame.role == Role::crs_properties) return name == "name" ? Slot::crs_name : Slot::skipped;
        if (name == "type") {
            if (frame.type != Type::none) fail("an object has two type members");
            return Slot::type;
        }
        if (name == "crs" && frame.role == Role::root) return Slot::crs;
        const Content content = content_named(name);
        if (content == Content::none || !may_hold(frame.role, content)) return Slot::skipped;
        // A member its type doesn't read is one of the object's own, like properties.
        if (frame.type != Type::none && content_of(frame.type) != content) return Slot::skipped;
        if (frame.content == content) fail("an object has two ", name, " members");
        if (frame.content != Content::none) {
            fail("an object has both a ", name_of(frame.content), " and a ", name,
                 " member before its type, which tells which of them counts");
        }
        frame.content = content;
        return slot_of(content);
    }

    void set_type(Frame& frame, std::string_view name) {
        const Type type = type_named(name);
        const std::string quoted = quoted_beginning(name);
        switch (frame.role) {
            case Role::root:
                if (type == Type::unknown) {
                    fail("the top level is of type \"", quoted,
                         "\", not a FeatureCollection, a Feature nor a geometry");
                }
                break;
            case Role::feature:
                if (type != Type::feature) fail("an element of features is of type \"", quoted, "\", not a Feature");
                break;
            default:
                if (!is_geometry(type)) fail("a geometry is of type \"", quoted, "\", which GeoJSON doesn't know");
                break;
        }
        frame.type = type;
        // A content member read before the type that the type doesn't read was one of the object's own.
        if (frame.content != Content::none && content_of(type) != frame.content) drop_content(frame);
    }

    void drop_content(Frame& frame) {
        if (frame.content == Content::features && features_read_ > frame.features_before) {
            fail("an object whose features were read is not a FeatureCollection");
        }
        polygons_.resize(frame.first_polygon);
        positions_.resize(2 * frame.first_position);
        ends_.resize(frame.first_end);
        frame.content = Content::none;
        frame.outcome = Outcome::no_polygon;
        frame.geometry_type = Type::none;
        frame.position_depth = 0;
        frame.malformed = false;
    }

    void end_object() {
        --depth_;
        if (skipped_ > 0) return end_skipped();
        const Frame frame = frames_.back();
        frames_.pop_back();
        switch (frame.role) {
            case Role::root: end_root(frame); break;
            case Role::feature:
                if (frame.type == Type::none) fail("an element of features has no type");
                end_feature(frame);
                break;
            case Role::geometry: {
                const Outcome outcome = end_geometry(frame);
                report_geometry(frame.type, outcome);
                break;
            }
            case Role::crs: end_crs(); break;
            default: break;
        }
        value_done();
    }

    void end_array() {
        --depth_;
        if (skipped_ > 0) return end_skipped();
        if (coordinate_depth_ > 0) return close_coordinate_array();
        frames_.pop_back();
        value_done();
    }

    void end_root(const Frame& frame) {
        if (frame.type == Type::none) fail(misplaced(Slot::root), ": it has no type");
        if (frame.type == Type::feature) {
            end_feature(frame);
        } else if (frame.type != Type::feature_collection) {
            const Outcome outcome = end_geometry(frame);
            hand_on(frame.type, outcome, frame.first_polygon);
        }
    }

    void end_feature(const Frame& frame) {
        const bool has_geometry = frame.content == Content::geometry;
        hand_on(has_geometry ? frame.geometry_type : Type::none, has_geometry ? frame.outcome : Outcome::no_polygon,
                frame.first_polygon);
    }

    // A geometry's polygons go to the feature's from its coordinates or its members; its buffers go.
    Outcome end_geometry(const Frame& frame) {
        if (frame.type == Type::none) fail("a geometry has no type");
        Outcome outcome = Outcome::no_polygon;
        if (frame.content == Content::geometries) {
            outcome = frame.outcome;
        } else if (frame.content == Content::coordinates) {
            outcome = polygons_of_coordinates(frame);
        } else if (content_of(frame.type) == Content::coordinates) {
            outcome = Outcome::unreadable;
        }
        positions_.resize(2 * frame.first_position);
        ends_.resize(frame.first_end);
        return outcome;
    }

    // To the feature whose geometry it is, or the collection whose member it is.
    void report_geometry(Type type, Outcome outcome) {
        Frame& parent = frames_.back();
        if (parent.role == Role::geometries) {
            Frame& collection = frames_[frames_.size() - 2];
            collection.outcome = combined(collection.outcome, outcome);
        } else {
            parent.geometry_type = type;
            parent.outcome = outcome;
        }
    }

    void hand_on(Type type, Outcome outcome, std::size_t first_polygon) {
        FeaturePolygons feature;
        if (outcome == Outcome::polygons) {
            feature.polygons.assign(
                std::make_move_iterator(polygons_.begin() + static_cast<std::ptrdiff_t>(first_polygon)),
                std::make_move_iterator(polygons_.end()));
            feature.multi = type == Type::multi_polygon || feature.polygons.size() > 1;
        } else if (outcome == Outcome::unreadable) {
            feature.loss = Loss::unreadable_coordinates;
        }
        polygons_.resize(first_polygon);
        batches_.add(std::move(feature));
        ++features_read_;
    }

    // ---- Coordinates

    void start_coordinates() {
        coordinate_depth_ = 1;
        holds_[1] = Holds::nothing;
        position_depth_ = 0;
        malformed_ = false;
        numbers_ = 0;
    }

    void open_coordinate_array() {
        const int depth = coordinate_depth_;
        if (depth <= deepest_coordinates) {
            malformed_ = malformed_ || holds_[depth] == Holds::numbers;
            holds_[depth] = Holds::arrays;
        }
        ++coordinate_depth_;
        if (coordinate_depth_ <= deepest_coordinates) {
            holds_[coordinate_depth_] = Holds::nothing;
        } else {
            malformed_ = true;
        }
        numbers_ = 0;
    }

    void coordinate_number(SizeType length) {
        const int depth = coordinate_depth_;
        if (depth > deepest_coordinates) return;
        malformed_ = malformed_ || holds_[depth] == Holds::arrays || (position_depth_ != 0 && position_depth_ != depth);
        holds_[depth] = Holds::numbers;
        position_depth_ = depth;
        if (numbers_ < 2) position_[numbers_] = number_value(length);
        ++numbers_;
    }

    void close_coordinate_array() {
        const int depth = coordinate_depth_--;
        if (depth <= deepest_coordinates) {
            if (holds_[depth] != Holds::numbers) {
                ends_.push_back({depth, positions_.size() / 2});
            } else if (numbers_ < 2) {
                malformed_ = true;
            } else {
                positions_.push_back(position_[0]);
                positions_.push_back(position_[1]);
            }
        }
        if (coordinate_depth_ > 0) return;
        Frame& frame = frames_.back();
        frame.position_depth = position_depth_;
        frame.malformed = malformed_;
        value_done();
    }

    // The rings of a Polygon (positions three arrays deep) or a MultiPolygon (four): an array one level above the
    // positions is a ring, one two levels above a polygon.
    Outcome polygons_of_coordinates(const Frame& frame) {
        const int depth = frame.type == Type::polygon ? 3 : 4;
        if (frame.malformed || (frame.position_depth != 0 && frame.position_depth != depth)) return Outcome::unreadable;
        const auto ends = std::span(ends_).subspan(frame.first_end);
        // An array that ends at the positions' depth without being one is empty or holds arrays.
        if (std::any_of(ends.begin(), ends.end(), [&](const ArrayEnd& end) { return end.depth >= depth; })) {
            return Outcome::unreadable;
        }
        Outcome outcome = Outcome::no_polygon;
        RingSet rings;
        std::size_t ring_start = frame.first_position;
        for (const ArrayEnd& end : ends) {
            if (end.depth == depth - 1) {
                Coords ring;
                ring.reserve(2 * (end.positions - ring_start) + 2);
                ring.assign(positions_.begin() + static_cast<std::ptrdiff_t>(2 * ring_start),
                            positions_.begin() + static_cast<std::ptrdiff_t>(2 * end.positions));
                try {
                    close_ring(ring);
                } catch (const Error& e) {
                    fail("the ", depth == 3 ? "Polygon" : "MultiPolygon", " ending there can't be read: ", e.what());
                }
                rings.push_back(std::move(ring));
                ring_start = end.positions;
            } else if (end.depth == depth - 2 && !rings.empty()) {
                polygons_.push_back(std::move(rings));
                rings.clear();
                outcome = Outcome::polygons;
            }
        }
        return outcome;
    }

    double number_value(SizeType length) const {
        const std::string_view text = source_.number_text(length);
        double value = 0.0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Out of range: nearer to zero than to any other double, or beyond the largest.
        if (error == std::errc::result_out_of_range) value = out_of_range_value(text);
        const bool read = end == text.data() + text.size() &&
                          (error == std::errc() || (error == std::errc::result_out_of_range && std::isfinite(value)));
        if (!read) fail("the number ", quoted_beginning(text), " is too large for a double");
        return value;
    }

    // ---- Scalars

    void string(std::string_view text) {
        if (skipped_ > 0) return;
        if (coordinate_depth_ > 0) fail(misplaced(Slot::coordinates));
        switch (next_) {
            case Slot::skipped: break;
            case Slot::type: set_type(frames_.back(), text); break;
            case Slot::crs_type: crs_type_.assign(text); break;
            case Slot::crs_name:
                if (source_.string_cut()) fail("the crs member's name is too long to be one");
                crs_name_.emplace(text);
                break;
            default: fail(misplaced(next_));
        }
        value_done();
    }

    void number(SizeType length) {
        if (skipped_ > 0) return;
        if (coordinate_depth_ > 0) return coordinate_number(length);
        if (next_ == Slot::coordinates) {
            frames_.back().malformed = true;
        } else if (next_ != Slot::skipped) {
            fail(misplaced(next_));
        }
        value_done();
    }

    void null() {
        if (skipped_ > 0) return;
        if (coordinate_depth_ > 0) fail(misplaced(Slot::coordinates));
        if (next_ == Slot::geometry) {
            report_geometry(Type::none, Outcome::no_polygon);
        } else if (next_ != Slot::skipped && next_ != Slot::crs) {
            fail(misplaced(next_));
        }
        value_done();
    }

    void scalar() {
        if (skipped_ > 0) return;
        if (coordinate_depth_ > 0) fail(misplaced(Slot::coordinates));
        if (next_ != Slot::skipped) fail(misplaced(next_));
        value_done();
    }

    // ---- The coordinate system

    void end_crs() {
        if (crs_type_ != "name") {
            fail("the crs member is of type \"", quoted_beginning(crs_type_),
                 "\"; only a named coordinate system can be read");
        }
        if (!crs_name_) fail("the crs member names no coordinate system");
        declare(*crs_name_);
    }

    // The first crs member before any feature is declared; every later one must say the same.
    void declare(const std::string& name) {
        std::string definition = definition_of_crs(name);
        if (!crs_read_ && features_read_ == 0) {
            crs_read_ = true;
            declared_ = definition;
            if (!definition.empty()) sink_.declare_coordinate_system(std::move(definition));
            return;
        }
        if (definition == declared_) return;
        if (features_read_ == 0) fail("the crs member differs from the one before it");
        if (declared_.empty()) {
            fail(
                "the crs member comes after features, which were read in longitude and latitude; it must come before "
                "them");
        }
        fail("the crs member comes after features, which were read in \"", quoted_beginning(declared_),
             "\"; it must come before them");
    }

    enum class Holds : std::uint8_t { nothing, numbers, arrays };

    JsonSource& source_;
    FeatureSink& sink_;
    FeatureBatches batches_;
    std::exception_ptr failure_;

    Slot next_ = Slot::root;
    int depth_ = 0;
    int skipped_ = 0;  // the depth within a skipped value, 0 when none is being skipped
    std::vector<Frame> frames_;

    // The current feature's polygons so far, and the positions and array ends of the coordinates being read.
    std::vector<RingSet> polygons_;
    Coords positions_;
    std::vector<ArrayEnd> ends_;

    // The coordinates being read: depth of the innermost open array (0 outside coordinates), what each open
    // array holds, the depth of their positions, and the numbers of the open position.
    int coordinate_depth_ = 0;
    std::array<Holds, deepest_coordinates + 1> holds_{};
    int position_depth_ = 0;
    bool malformed_ = false;
    int numbers_ = 0;
    std::array<double, 2> position_{};

    std::size_t features_read_ = 0;
    bool crs_read_ = false;
    std::string declared_;
    std::string crs_type_;
    std::optional<std::string> crs_name_;
};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x1e'; }

// One JSON text after the other, white space and record separators between them.
void read_texts(JsonSource& source, FeatureSink& sink) {
    GeoJsonHandler handler(source, sink);
    rapidjson::Reader reader;
    source.skip_byte_order_mark();
    for (bool first = true;; first = false) {
        while (is_separator(source.Peek())) source.Take();
        if (!first && source.at_end()) break;
        // Every GeoJSON text is an object; a parse of anything else after a text would call it an empty document.
        if (!first && source.Peek() != '{') {
            throw Error("JSON error in " + source.name() + " at " + source.location() + ": " +
                        rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular));
        }
        const rapidjson::ParseResult result = reader.Parse<parse_flags>(source, handler);
        source.rethrow_failure();
        handler.rethrow_failure();
        if (result.IsError()) {
            throw Error("JSON error in " + source.name() + " at " + source.location_of(result.Offset()) + ": " +
                        rapidjson::GetParseError_En(result.Code()));
        }
    }
    handler.finish();
}

}  // namespace

void parse_geojson(const std::string& path, FeatureSink& sink) {
    const File file = open_file(path, "rb");
    JsonSource source("\"" + path + "\"", [&](char* into, std::size_t room) {
        const std::size_t got = std::fread(into, 1, room, file.get());
        if (std::ferror(file.get())) throw Error("Cannot read \"" + path + "\": " + std::strerror(errno));
        progress_advance(got);
        return got;
    });
    read_texts(source, sink);
}

void parse_geojson_text(std::string_view text, FeatureSink& sink) {
    JsonSource source("the document", [&](char* into, std::size_t room) {
        const std::size_t got = std::min(room, text.size());
        std::memcpy(into, text.data(), got);
        text.remove_prefix(got);
        return got;
    });
    read_texts(source, sink);
}

}  // namespace tarnquill
