#pragma once

#include "base/output_transaction.h"

#include <shapefil.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

// The program's side of shapelib: owners of its handles, and the hooks through which it reads and writes files,
// which note what it reports and go through the program's own files where it writes.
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

// What shapelib and the system reported to the hooks.
struct ShapelibReport {
    std::string error;  // shapelib's first message
    int io_errno = 0;   // set when a write or a close failed
};

// While one lives on a thread, what shapelib reports there goes to the report given, rather than to the
// thread's own: a writer whose calls interleave with another's on one thread keeps its report to itself.
class ShapelibReportsTo {
public:
    explicit ShapelibReportsTo(ShapelibReport& report);
    ~ShapelibReportsTo();
    ShapelibReportsTo(const ShapelibReportsTo&) = delete;
    ShapelibReportsTo& operator=(const ShapelibReportsTo&) = delete;

private:
    ShapelibReport* outer_;
};

// Hooks for one read or write, with what earlier calls reported forgotten.
SAHooks fresh_hooks();

// Whether shapelib or the system reported a failure since fresh_hooks, and its message (the fallback when
// neither said anything).
bool shapelib_failed();
std::string shapelib_message(std::string_view fallback);

// While one lives on a thread, shapelib opens the files by their temporary names there (StagedFile::temporary).
class ShapelibOpensStaged {
public:
    explicit ShapelibOpensStaged(std::span<StagedFile* const> files);
    ~ShapelibOpensStaged();
    ShapelibOpensStaged(const ShapelibOpensStaged&) = delete;
    ShapelibOpensStaged& operator=(const ShapelibOpensStaged&) = delete;
};

}  // namespace tarnquill
