#pragma once

#include <shapefil.h>

#include <memory>

namespace tarnquill {

// Owners of shapelib's handles, closed or destroyed when they go.
struct ShpCloser {
    void operator()(SHPInfo* shp) const { SHPClose(shp); }
};
struct DbfCloser {
    void operator()(DBFInfo* dbf) const { DBFClose(dbf); }
};
struct ShapeDestroyer {
    void operator()(SHPObject* shape) const { SHPDestroyObject(shape); }
};
using ShpHandle = std::unique_ptr<SHPInfo, ShpCloser>;
using DbfHandle = std::unique_ptr<DBFInfo, DbfCloser>;
using Shape = std::unique_ptr<SHPObject, ShapeDestroyer>;

}  // namespace tarnquill
