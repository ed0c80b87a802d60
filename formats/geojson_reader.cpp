#include "formats/geojson.h"

#include "base/error.h"
#include "base/file.h"
#include "base/names.h"
#include "base/number_text.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "formats/json_source.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// Where a handler's features and declared coordinate system go.
class FeatureOutput {
public:
    virtual ~FeatureOutput() = default;
    virtual void feature(FeaturePolygons feature) = 0;
    // A coordinate system other than longitude and latitude, declared before any feature.
    virtual void declare(std::string definition) = 0;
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
    GeoJsonHandler(JsonSource& source, FeatureOutput& output) : source_(source), output_(output) {}

    // A handler for the text `[ELEMENTS]` of some elements of a FeatureCollection's features array, in the state
    // one parser is in at the array's start.
    static GeoJsonHandler inside_features(JsonSource& source, FeatureOutput& output) {
        GeoJsonHandler handler(source, output);
        handler.frames_.push_back({Role::root, 0, 0, 0, 0, Type::feature_collection, Content::features});
        handler.next_ = Slot::features;
        handler.depth_ = 1;
        return handler;
    }

    // A failure of an event, kept while the parser stops.
    void rethrow_failure() const {
        if (failure_) std::rethrow_exception(failure_);
    }
    // The type of the top-level object of the last text read.
    Type root_type() const { return root_type_; }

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
        root_type_ = frame.type;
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
        output_.feature(std::move(feature));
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
            if (!definition.empty()) output_.declare(std::move(definition));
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
    FeatureOutput& output_;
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
    Type root_type_ = Type::none;
    bool crs_read_ = false;
    std::string declared_;
    std::string crs_type_;
    std::optional<std::string> crs_name_;
};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x1e'; }

// One JSON text after the other, white space and record separators between them.
void read_texts(JsonSource& source, GeoJsonHandler& handler) {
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
}

// Features go to the sink in batches, but for the first `handed_on` of them, which were handed on already; the
// coordinate system is declared unless it was already.
class SinkOutput : public FeatureOutput {
public:
    SinkOutput(FeatureSink& sink, FeatureBatches& batches, std::size_t handed_on, bool declared)
        : sink_(sink), batches_(batches), handed_on_(handed_on), declared_(declared) {}

    void feature(FeaturePolygons feature) override {
        if (passed_ < handed_on_) {
            ++passed_;
            return;
        }
        batches_.add(std::move(feature));
    }
    void declare(std::string definition) override {
        if (!declared_) sink_.declare_coordinate_system(std::move(definition));
    }

private:
    FeatureSink& sink_;
    FeatureBatches& batches_;
    std::size_t handed_on_;
    std::size_t passed_ = 0;
    bool declared_;
};

// What a handler of a piece or of the head before the features reads, kept until it is known to be what one
// parser reads.
class KeptOutput : public FeatureOutput {
public:
    void feature(FeaturePolygons feature) override { features.push_back(std::move(feature)); }
    void declare(std::string definition) override { declared = std::move(definition); }

    std::vector<FeaturePolygons> features;
    std::optional<std::string> declared;
};

// A source of the texts given one after the other, named `name`.
JsonSource joined_source(std::string name, std::vector<std::string_view> texts) {
    return JsonSource(std::move(name),
                      [texts = std::move(texts), next = std::size_t{0}](char* into, std::size_t room) mutable {
                          std::size_t got = 0;
                          while (got < room && next < texts.size()) {
                              std::string_view& text = texts[next];
                              const std::size_t taken = std::min(room - got, text.size());
                              std::memcpy(into + got, text.data(), taken);
                              text.remove_prefix(taken);
                              got += taken;
                              if (text.empty()) ++next;
                          }
                          return got;
                      });
}

// Reads the whole file with one parser. `handed_on` features were handed on and `counted` bytes counted for
// progress before, by the pieces that were read before one failed.
void read_with_one_parser(const std::string& path, FeatureSink& sink, FeatureBatches& batches, std::size_t handed_on,
                          bool declared, std::uint64_t counted) {
    const File file = open_file(path, "rb");
    std::uint64_t taken = 0;
    JsonSource source("\"" + path + "\"", [&](char* into, std::size_t room) {
        const std::size_t got = std::fread(into, 1, room, file.get());
        if (std::ferror(file.get())) throw Error("Cannot read \"" + path + "\": " + std::strerror(errno));
        const std::uint64_t before = std::max(taken, counted);
        taken += got;
        progress_advance(taken > before ? taken - before : 0);
        return got;
    });
    SinkOutput output(sink, batches, handed_on, declared);
    GeoJsonHandler handler(source, output);
    read_texts(source, handler);
    batches.finish();
}

// What the cutter found.
enum class Cut : std::uint8_t { more, features_begin, comma, features_end, unsure };

// Follows a FeatureCollection's text as it comes by, knowing strings and their escapes: finds the top-level
// object's features member (the first so named, where no member name before it holds an escape), the commas
// between the array's elements, and its end, and checks that only the object's end follows. Where the text is
// anything else it is unsure, and the file is read by one parser.
class FeatureCutter {
public:
    // The next place found from `at` on in text, which the caller extends at its end and cuts at its start
    // between calls, `at` moving with it: its offset and what it is; `more` at text.size() when there is none.
    std::pair<std::size_t, Cut> next(std::string_view text, std::size_t at) {
        if (phase_ == Phase::features) return in_features(text, at);
        for (std::size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (in_string_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                    if (in_name_) return {i, unsure()};
                } else if (c == '"') {
                    in_string_ = false;
                    if (in_name_ && text.substr(name_start_, i - name_start_) == "features") phase_ = Phase::named;
                    in_name_ = false;
                }
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            switch (phase_) {
                case Phase::before:
                    if (c != '{') return {i, unsure()};
                    phase_ = Phase::head;
                    name_next_ = true;
                    depth_ = 1;
                    continue;
                case Phase::named:
                    if (c != ':') return {i, unsure()};
                    phase_ = Phase::colon;
                    continue;
                case Phase::colon:
                    if (c != '[') return {i, unsure()};
                    phase_ = Phase::features;
                    depth_ = 2;
                    return {i + 1, Cut::features_begin};
                case Phase::after:
                    if (c != '}') return {i, unsure()};
                    phase_ = Phase::end;
                    continue;
                case Phase::end:
                case Phase::unsure: return {i, unsure()};
                default: break;
            }
            switch (c) {
                case '"':
                    in_string_ = true;
                    if (phase_ == Phase::head && depth_ == 1 && name_next_) {
                        in_name_ = true;
                        name_start_ = i + 1;
                    }
                    name_next_ = false;
                    break;
                case '{':
                case '[':
                    ++depth_;
                    name_next_ = false;
                    break;
                case '}':
                case ']':
                    if (--depth_ == 0) return {i, unsure()};
                    break;
                case ',': name_next_ = depth_ == 1; break;
                default: name_next_ = false; break;
            }
        }
        return {text.size(), Cut::more};
    }

    // Whether the text seen is a FeatureCollection's whole text, its features array the last member.
    bool complete() const { return phase_ == Phase::end; }

private:
    enum class Phase : std::uint8_t { before, head, named, colon, features, after, end, unsure };
    // Most of a file is its features, coordinates mostly, where the nesting is followed without a branch and
    // only a quote or a place back between the array's elements needs a look.
    static constexpr std::array<std::int8_t, 256> nesting = [] {
        std::array<std::int8_t, 256> change{};
        change['{'] = change['['] = 1;
        change['}'] = change[']'] = -1;
        return change;
    }();

    std::pair<std::size_t, Cut> in_features(std::string_view text, std::size_t i) {
        if (in_string_) i = past_string(text, i) + 1;
        for (; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            depth_ += nesting[c];
            if (depth_ <= 2) [[unlikely]] {
                if (depth_ == 1) {
                    phase_ = Phase::after;
                    return {i, Cut::features_end};
                }
                if (c == ',') return {i, Cut::comma};
            }
            if (c == '"') [[unlikely]] {
                in_string_ = true;
                i = past_string(text, i + 1);
            }
        }
        return {text.size(), Cut::more};
    }

    // From a place inside a string: its closing quote, or the text's end while the string goes on.
    std::size_t past_string(std::string_view text, std::size_t i) {
        for (; i < text.size(); ++i) {
            if (escaped_) {
                escaped_ = false;
            } else if (text[i] == '\\') {
                escaped_ = true;
            } else if (text[i] == '"') {
                in_string_ = false;
                return i;
            }
        }
        return text.size();
    }

    Cut unsure() {
        phase_ = Phase::unsure;
        return Cut::unsure;
    }

    Phase phase_ = Phase::before;
    bool in_string_ = false;
    bool escaped_ = false;
    bool in_name_ = false;
    bool name_next_ = false;  // at the top level, where a member's name comes next
    std::size_t name_start_ = 0;
    std::int64_t depth_ = 0;
};

// A piece of the features array: the text between two cuts, and what its handler read of it.
struct Piece {
    std::string text;
    bool whole_array = false;  // the array's only piece, which may be empty
    std::vector<FeaturePolygons> features;
    bool failed = false;
};

bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_separator(c) && c != '\x1e'; });
}

// A piece that reads otherwise as a whole than within the array (white space only between two commas) fails.
void read_piece(Piece& piece) {
    if (is_blank(piece.text) && !piece.whole_array) {
        piece.failed = true;
        return;
    }
    JsonSource source = joined_source("a piece", {"[", piece.text, "]"});
    KeptOutput output;
    GeoJsonHandler handler = GeoJsonHandler::inside_features(source, output);
    try {
        read_texts(source, handler);
        piece.features = std::move(output.features);
    } catch (const Error&) {
        piece.failed = true;
    }
}

constexpr std::size_t default_piece_bytes = 1 << 20;
// A head before the features, or a feature, longer than this is read by one parser, so that the text held
// stays bounded.
constexpr std::size_t longest_held_text = std::size_t{64} << 20;
std::atomic<std::size_t> forced_piece_bytes{0};
std::atomic<std::size_t> pieces_joined{0};
std::atomic<std::size_t> reads_on{0};

// Reads a FeatureCollection file cut into pieces at the commas between its features, the pieces of a round
// read at once on the worker threads and handed on in file order. Everything before the features is read by
// one parser first, as the start of a document that ends after them. Where the cutter is unsure, a text grows
// too long, or a piece fails, the file is read by one parser, which hands on the features after those the
// pieces handed on and fails as one parser does.
class PieceReader {
public:
    PieceReader(const std::string& path, FeatureSink& sink, std::size_t piece_bytes)
        : path_(path), sink_(sink), batches_(sink), piece_bytes_(piece_bytes), file_(open_file(path, "rb")) {}

    void read() {
        std::size_t at = 0;
        if (!read_head(at)) return read_on();
        for (;;) {
            const auto [place, cut] = cutter_.next(text_, at);
            at = place;
            if (cut == Cut::more) {
                if (text_.size() > longest_held_text || !read_block()) return finish_rounds_and_read_on();
            } else if (cut == Cut::comma) {
                if (at < piece_bytes_) {
                    ++at;
                    continue;
                }
                cut_piece(at, false);
                at = 0;
                if (round_.size() >= 2 * worker_count() && !hand_round()) return read_on();
            } else if (cut == Cut::features_end) {
                cut_piece(at, pieces_cut_ == 0);
                return read_tail();
            } else {
                return finish_rounds_and_read_on();
            }
        }
    }

private:
    // Reads up to the features array's start and the head before it with one parser.
    bool read_head(std::size_t& at) {
        for (;;) {
            const auto [place, cut] = cutter_.next(text_, at);
            at = place;
            if (cut == Cut::features_begin) break;
            if (cut == Cut::unsure || text_.size() > longest_held_text || !read_block()) return false;
            if (at == 0 && text_.starts_with("\xef\xbb\xbf")) at = 3;
        }
        JsonSource source = joined_source("the head", {std::string_view(text_).substr(0, at), "]}"});
        KeptOutput output;
        GeoJsonHandler handler(source, output);
        try {
            read_texts(source, handler);
        } catch (const Error&) {
            return false;
        }
        if (handler.root_type() != Type::feature_collection || !output.features.empty()) return false;
        if (output.declared) sink_.declare_coordinate_system(std::move(*output.declared));
        head_read_ = true;
        text_.erase(0, at);
        at = 0;
        return true;
    }

    bool read_block() {
        const std::size_t kept = text_.size();
        text_.resize(kept + JsonSource::chunk_size);
        const std::size_t got = std::fread(text_.data() + kept, 1, JsonSource::chunk_size, file_.get());
        text_.resize(kept + got);
        if (std::ferror(file_.get())) {
            failed_to_read_ = true;
            return false;
        }
        counted_ += got;
        progress_advance(got);
        return got > 0;
    }

    void cut_piece(std::size_t end, bool whole_array) {
        Piece& piece = round_.emplace_back();
        piece.text.assign(text_, 0, end);
        piece.whole_array = whole_array;
        text_.erase(0, end + 1);
        ++pieces_cut_;
    }

    // Has the round cut last read on the worker threads while the one before it is handed on and the next one
    // cut; false once a piece fails.
    bool hand_round() {
        wait_for_reading();
        std::vector<Piece> read = std::move(reading_);
        reading_ = std::move(round_);
        round_.clear();
        if (!reading_.empty()) {
            reading_failure_ = nullptr;
            reading_job_.emplace([this] {
                try {
                    std::vector<std::size_t> weights;
                    for (const Piece& piece : reading_) weights.push_back(piece.text.size());
                    parallel_for(weights, [&](std::size_t k) { read_piece(reading_[k]); });
                } catch (...) {
                    reading_failure_ = std::current_exception();
                }
            });
        }
        return hand_on(read);
    }

    void wait_for_reading() {
        reading_job_.reset();
        if (reading_failure_) std::rethrow_exception(std::exchange(reading_failure_, nullptr));
    }

    bool hand_on(std::vector<Piece>& pieces) {
        for (Piece& piece : pieces) {
            if (piece.failed) return false;
            for (FeaturePolygons& feature : piece.features) batches_.add(std::move(feature));
            handed_on_ += piece.features.size();
            ++pieces_joined;
        }
        return true;
    }

    bool finish_rounds() {
        if (!hand_round()) return false;
        wait_for_reading();
        return hand_on(reading_);
    }

    void finish_rounds_and_read_on() {
        finish_rounds();
        read_on();
    }

    // After the features only the top-level object's end may follow.
    void read_tail() {
        for (;;) {
            if (cutter_.next(text_, 0).second == Cut::unsure) return finish_rounds_and_read_on();
            text_.clear();
            if (!read_block()) break;
        }
        if (failed_to_read_ || !cutter_.complete() || !finish_rounds()) return read_on();
        batches_.finish();
    }

    void read_on() {
        reading_job_.reset();
        ++reads_on;
        read_with_one_parser(path_, sink_, batches_, handed_on_, head_read_, counted_);
    }

    const std::string& path_;
    FeatureSink& sink_;
    FeatureBatches batches_;
    std::size_t piece_bytes_;
    File file_;
    FeatureCutter cutter_;
    // The text read and not yet cut off, from the start of the file or of the next piece.
    std::string text_;
    std::vector<Piece> round_;
    std::size_t pieces_cut_ = 0;
    std::size_t handed_on_ = 0;
    std::uint64_t counted_ = 0;
    bool head_read_ = false;  // and what it declares declared
    bool failed_to_read_ = false;
    // The round being read on the worker threads, and the job that leads that, last so that it ends first.
    std::vector<Piece> reading_;
    std::exception_ptr reading_failure_;
    std::optional<Alongside> reading_job_;
};

}  // namespace

void parse_geojson(const std::string& path, FeatureSink& sink) {
    if (worker_count() <= 1) {
        FeatureBatches batches(sink);
        read_with_one_parser(path, sink, batches, 0, false, 0);
        return;
    }
    const std::size_t forced = forced_piece_bytes.load();
    PieceReader(path, sink, forced != 0 ? forced : default_piece_bytes).read();
}

void parse_geojson_text(std::string_view text, FeatureSink& sink) {
    JsonSource source("the document", [&](char* into, std::size_t room) {
        const std::size_t got = std::min(room, text.size());
        std::memcpy(into, text.data(), got);
        text.remove_prefix(got);
        return got;
    });
    FeatureBatches batches(sink);
    SinkOutput output(sink, batches, 0, false);
    GeoJsonHandler handler(source, output);
    read_texts(source, handler);
    batches.finish();
}

void force_geojson_piece_bytes(std::size_t bytes) { forced_piece_bytes.store(bytes); }

GeoJsonReadCounts geojson_read_counts() { return {pieces_joined.load(), reads_on.load()}; }

}  // namespace tarnquill
