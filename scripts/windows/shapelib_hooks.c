/* shapelib's file hooks for the Windows build: GDAL's copy of shapelib, which that build uses, leaves them to
   GDAL. The default hooks are plain stdio with 64-bit seeks; the UTF-8 hooks read file names as UTF-8 and open
   them through the wide-character calls, since the narrow ones read names in the ANSI code page. */
#include "shapefil.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static SAFile open_narrow(const char *name, const char *access) {
    return (SAFile)fopen(name, access);
}

static SAOffset read_file(void *p, SAOffset size, SAOffset count, SAFile file) {
    return (SAOffset)fread(p, size, count, (FILE *)file);
}

static SAOffset write_file(void *p, SAOffset size, SAOffset count, SAFile file) {
    return (SAOffset)fwrite(p, size, count, (FILE *)file);
}

static SAOffset seek_file(SAFile file, SAOffset offset, int whence) {
    return (SAOffset)_fseeki64((FILE *)file, (__int64)offset, whence);
}

static SAOffset tell_file(SAFile file) {
    return (SAOffset)_ftelli64((FILE *)file);
}

static int flush_file(SAFile file) {
    return fflush((FILE *)file);
}

static int close_file(SAFile file) {
    return fclose((FILE *)file);
}

static int remove_narrow(const char *name) {
    return remove(name);
}

static void print_error(const char *message) {
    fprintf(stderr, "%s\n", message);
}

/* A wide copy of UTF-8 text, or null with errno set; the caller frees it. */
static wchar_t *wide_from_utf8(const char *text) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
    if (length <= 0) {
        errno = EINVAL;
        return NULL;
    }
    wchar_t *wide = malloc(sizeof(wchar_t) * (size_t)length);
    if (wide == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, length);
    return wide;
}

static SAFile open_utf8(const char *name, const char *access) {
    wchar_t *wide_name = wide_from_utf8(name);
    wchar_t *wide_access = wide_from_utf8(access);
    FILE *file = NULL;
    if (wide_name != NULL && wide_access != NULL) file = _wfopen(wide_name, wide_access);
    free(wide_name);
    free(wide_access);
    return (SAFile)file;
}

static int remove_utf8(const char *name) {
    wchar_t *wide_name = wide_from_utf8(name);
    if (wide_name == NULL) return -1;
    const int result = _wremove(wide_name);
    free(wide_name);
    return result;
}

void SASetupDefaultHooks(SAHooks *hooks) {
    hooks->FOpen = open_narrow;
    hooks->FRead = read_file;
    hooks->FWrite = write_file;
    hooks->FSeek = seek_file;
    hooks->FTell = tell_file;
    hooks->FFlush = flush_file;
    hooks->FClose = close_file;
    hooks->Remove = remove_narrow;
    hooks->Error = print_error;
    hooks->Atof = atof;
}

void SASetupUtf8Hooks(SAHooks *hooks) {
    SASetupDefaultHooks(hooks);
    hooks->FOpen = open_utf8;
    hooks->Remove = remove_utf8;
}
