// Loaded into a program with LD_PRELOAD by the tests: a file system that refuses to bring data to its disk.

#include <cerrno>

extern "C" int fsync(int) {
    errno = EIO;
    return -1;
}

extern "C" int fdatasync(int) {
    errno = EIO;
    return -1;
}
