/* shapelib's file hooks for the Windows build: GDAL's copy of shapelib, which that build uses, leaves them to
   GDAL. The default hooks are stdio with 64-bit seeks; the UTF-8 hooks read file names as UTF-8 and open them
   through the wide-character calls, since the narrow ones read names in the ANSI code page. */
#include "shapefil.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

/* A stream and the direction of its last transfer. The C library needs a seek between a read and a following
   write (and back); GDAL's copy of shapelib leaves out seeks to where the file already stands, so the hooks
   put one in where the direction changes. */
typedef struct {
    FILE *stream;
    int reading;
} HookedFile;

static SAFile adopt(FILE *stream) {
    if (stream == NULL) return NULL;
    HookedFile *file = malloc(sizeof(HookedFile));
    if (file == NULL) {
        fclose(stream);
        errno = ENOMEM;
        return NULL;
    }
    file->stream = stream;
    file->reading = 0;
    return (SAFile)file;
}

static FILE *stream_for(SAFile file, int reading) {
    HookedFile *hooked = (HookedFile *)file;
    if (hooked->reading != reading) _fseeki64(hooked->stream, 0, SEEK_CUR);
    hooked->reading = reading;
    return hooked->stream;
}

static SAFile open_narrow(const char *name, const char *access) {
    return adopt(fopen(name, access));
}

static SAOffset read_file(void *p, SAOffset size, SAOffset count, SAFile file) {
    return (SAOffset)fread(p, size, count, stream_for(file, 1));
}

static SAOffset write_file(void *p, SAOffset size, SAOffset count, SAFile file) {
    return (SAOffset)fwrite(p, size, count, stream_for(file, 0));
}

static SAOffset seek_file(SAFile file, SAOffset offset, int whence) {
    return (SAOffset)_fseeki64(((HookedFile *)file)->stream, (__int64)offset, whence);
}

static SAOffset tell_file(SAFile file) {
    return (SAOffset)_ftelli64(((HookedFile *)file)->stream);
}

static int flush_file(SAFile file) {
    return fflush(((HookedFile *)file)->stream);
}

static int close_file(SAFile file) {
    HookedFile *hooked = (HookedFile *)file;
    const int result = fclose(hooked->stream);
    free(hooked);
    return result;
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
    FILE *stream = NULL;
    if (wide_name != NULL && wide_access != NULL) stream = _wfopen(wide_name, wide_access);
    free(wide_name);
    free(wide_access);
    return adopt(stream);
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
