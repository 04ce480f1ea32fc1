/* The functions "7za.dll" exports: the archive reader the program loads from
 * its tool folder. A small C interface so that any build of the library can
 * serve it. Strings are UTF-8; paths are Windows paths. An archive is opened
 * once with its password and listed; extraction works on that listing.
 * Functions report failure with a non-zero result; SzGetLastError gives the
 * reader's message for the calling thread. */
#ifndef VLM_TOOLS_SEVEN_ZIP_API_H
#define VLM_TOOLS_SEVEN_ZIP_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SzArchive SzArchive;

/* One entry of an archive. `path` uses '\' between its parts and stays
 * valid until the archive is closed. `modified` is a FILETIME (UTC), 0 when
 * the archive holds none. */
typedef struct SzEntryInfo {
  const char* path;
  uint64_t size;
  uint64_t modified;
  uint32_t attributes; /* FILE_ATTRIBUTE_* bits */
  int32_t isFolder;
} SzEntryInfo;

enum {
  SZ_OK = 0,
  SZ_ERROR_OPEN = 1,      /* missing file, not an archive, wrong password */
  SZ_ERROR_UNSAFE = 2,    /* an entry would leave the target folder */
  SZ_ERROR_DATA = 3,      /* damaged data or wrong password while extracting */
  SZ_ERROR_WRITE = 4,     /* the target cannot be written */
  SZ_ERROR_PARAM = 5,     /* bad argument */
  SZ_ERROR_READER = 6     /* the reader itself cannot run */
};

/* Opens and lists `archive` with `password` (may be empty). */
typedef int32_t (*SzOpenArchiveFn)(const char* archive, const char* password, SzArchive** result);
typedef uint32_t (*SzGetEntryCountFn)(SzArchive* archive);
typedef int32_t (*SzGetEntryFn)(SzArchive* archive, uint32_t index, SzEntryInfo* info);
/* Extracts the entries with the given indexes (count 0: every entry) into
 * `targetFolder`, creating folders along their paths and overwriting files.
 * Nothing is written when an entry would leave the folder or the data
 * does not decrypt. */
typedef int32_t (*SzExtractFn)(SzArchive* archive, const char* targetFolder, const uint32_t* indexes,
                               uint32_t count);
/* Decrypts and checks every entry without writing anything. */
typedef int32_t (*SzTestArchiveFn)(SzArchive* archive);
typedef void (*SzCloseArchiveFn)(SzArchive* archive);
typedef const char* (*SzGetLastErrorFn)(void);

#define SZ_OPEN_ARCHIVE "SzOpenArchive"
#define SZ_GET_ENTRY_COUNT "SzGetEntryCount"
#define SZ_GET_ENTRY "SzGetEntry"
#define SZ_EXTRACT "SzExtract"
#define SZ_TEST_ARCHIVE "SzTestArchive"
#define SZ_CLOSE_ARCHIVE "SzCloseArchive"
#define SZ_GET_LAST_ERROR "SzGetLastError"

#ifdef __cplusplus
}
#endif

#endif
