// rova-record: a clip's duration, from the head of its MP4 file.
//
// The recorder's clips are fragmented MP4 (pipeline.cpp): a header (ftyp,
// moov), then fragments.  The header says the duration only once the clip
// is closed: the muxer rewrites it in place at the close, the fragments'
// whole length in the movie extends box (moov/mvex/mehd), and for a plain
// MP4 in the movie header (moov/mvhd), both in mvhd's timescale.  A clip
// still being recorded, or cut by a power loss before its close, says 0:
// its duration is not known from the head, and none is given.
#ifndef ROVA_RECORD_MP4_H
#define ROVA_RECORD_MP4_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace rec {

// How much of a file's head Mp4Duration needs: the recorder's header is
// under a kilobyte (the first box, ftyp, and moov follow one another).
constexpr size_t kMp4HeadBytes = 4096;

// The duration in milliseconds told by an MP4's head (its first bytes, any
// length): false when the head says none (no moov in it, a zero duration or
// timescale, boxes that do not fit together).
bool Mp4Duration(const unsigned char *head, size_t size, uint64_t *pMs);

// The same of the file at `path` (read-only, not following a link).
bool Mp4FileDuration(const std::string &path, uint64_t *pMs);

}  // namespace rec

#endif  // ROVA_RECORD_MP4_H
