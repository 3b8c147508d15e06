// rova-record: the card's recordings as a person sees them, for the HTTP API.
//
// The library lists files; a person thinks in recordings: the clip of a
// moment with its sub-stream, its rear camera's files and its event copies,
// or a photo with its rear one.  All of them share one base name
// (YYYY_MM_DD_hhmmss_NN: the recorder never makes two recordings of one
// base), so a recording is the run of list entries of one base (the list is
// in name order, the base its fixed-width head) and its id is that base.
//
// The catalogue is made from the list alone (the library's, read through
// the card thread: never a directory walk), and a file a request names is
// found in it by its name as listed ("Movie/2026_12_21_101500_00.MP4"): the
// path the server opens is the list's own, never one made of request text.
//
// Kinds: "event" when any of its files is an event copy (the clip is
// protected from the loop), else "photo", "parking" or "movie" by its
// files' types.
#ifndef ROVA_RECORD_RECORDINGS_H
#define ROVA_RECORD_RECORDINGS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "httpparse.h"

namespace rec {

// One entry as the library lists it.
struct ListedFile {
    uint32_t type = 0;
    std::string path;  // absolute, under the root
};

struct RecordingFile {
    std::string name;  // "DIR/NAME", relative to the root
    std::string path;  // the list's own
    uint32_t type = 0;
};

struct Recording {
    std::string id;
    RecordingKind kind = kKindMovie;
    // The front camera's main stream first, then its sub-stream, the rear
    // camera's, photos; the event copies last, in the same order.
    std::vector<RecordingFile> files;
};

struct Catalogue {
    std::string root;
    std::vector<Recording> recordings;  // newest first
    const Recording *Find(const std::string &id) const;
    const RecordingFile *FindFile(const std::string &name) const;

    std::map<std::string, std::pair<size_t, size_t>> byName;  // name -> (recording, file)
};

// The list (newest first, as ZU_ROVA_GetFileByIndex gives it) grouped.  An
// entry outside root's type directories (none should be) is left out.
Catalogue MakeCatalogue(const std::string &root, const std::vector<ListedFile> &list);

// A file's size as the server reads it (lstat); false: not there any more.
using SizeOf = std::function<bool(const std::string &path, uint64_t *pSize)>;

// A clip's duration in milliseconds (mp4.h); false: not known.
using DurationOf = std::function<bool(const std::string &path, uint64_t *pMs)>;

// GET /api/recordings: the recordings of the query's day and kinds, paged,
// with their total, and the days (of the query's kinds) with their counts:
// {"total":N,"offset":N,"limit":N,"days":[{"day":"2026-12-21","recordings":N}],
//  "recordings":[...]}.  Sizes and durations are read for the page's
// recordings only.
std::string ListingJson(const Catalogue &catalogue, const ListQuery &query, const SizeOf &sizeOf,
                        const DurationOf &durationOf);
// GET /api/recordings/ID: one recording, as in the listing:
// {"id":..., "type":"movie", "time":"2026-12-21T10:15:00", "day":...,
//  "duration":seconds or null (a photo; a clip still being recorded, or
//  cut off by a power loss), "size":N, "protected":bool,
//  "thumbnail":"/api/recordings/ID/thumbnail",
//  "files":[{"name":..., "url":..., "dir":"Movie", "camera":"front", "stream":"main",
//            "event":bool, "content_type":..., "size":N or null}]}
std::string RecordingJson(const Recording &recording, const SizeOf &sizeOf, const DurationOf &durationOf);

// The file a recording's thumbnail is made of (thumbs.h): its front
// camera's sub-stream when it has one, else its main stream or photo, else
// the rear camera's.  Never null: a recording has a file.
const RecordingFile *ThumbnailSource(const Recording &recording);

// video/mp4, video/mp2t, image/jpeg, by a listed name's extension.
const char *ContentTypeOf(const std::string &name);

}  // namespace rec

#endif  // ROVA_RECORD_RECORDINGS_H
