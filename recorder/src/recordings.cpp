// rova-record: the card's recordings as a person sees them (recordings.h).
#include "recordings.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "store.h"

namespace rec {
namespace {

using Json = nlohmann::ordered_json;

// A recording's files in the order a person reads them (recordings.h).
constexpr uint32_t kFileOrder[] = {
    ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S, ROVA_DIR_PARK,  ROVA_DIR_PARK_S,
    ROVA_DIR_PARK_B, ROVA_DIR_PARK_B_S, ROVA_DIR_PHOTO, ROVA_DIR_PHOTO_B,  ROVA_DIR_EMR,   ROVA_DIR_EMR_S,
    ROVA_DIR_EMR_B, ROVA_DIR_EMR_B_S};
static_assert(sizeof kFileOrder / sizeof kFileOrder[0] == ROVA_DIR_COUNT, "every type in the order");

// A type missing from kFileOrder gets the array's length as its rank, so it would sort after all
// the known ones.
size_t FileRank(uint32_t type) {
    return static_cast<size_t>(std::find(std::begin(kFileOrder), std::end(kFileOrder), type) -
                               std::begin(kFileOrder));
}

// One event file decides the kind at once, whatever else is there. Otherwise a photo outranks
// parking, and movie is what remains, also for an empty list.
RecordingKind KindOf(const std::vector<RecordingFile> &files) {
    bool photo = false;
    bool park = false;
    for (const RecordingFile &f : files) {
        if (IsEventType(f.type)) {
            return kKindEvent;
        }
        photo = photo || IsPhotoType(f.type);
        park = park || IsParkType(f.type);
    }
    return photo ? kKindPhoto : park ? kKindParking : kKindMovie;
}

// "2026_12_21_101500_00" -> "2026-12-21", "2026-12-21T10:15:00" (the local
// time the name was made at: the card knows no zone).
std::string DayOf(const std::string &id) { return id.substr(0, 4) + "-" + id.substr(5, 2) + "-" + id.substr(8, 2); }
// Both helpers cut at fixed offsets, so the id must have the full fixed width. The trailing "_00"
// is dropped: ids that differ only there give the same time.
std::string TimeOf(const std::string &id) {
    return DayOf(id) + "T" + id.substr(11, 2) + ":" + id.substr(13, 2) + ":" + id.substr(15, 2);
}

const std::string kFilesUrl = "/api/files/";

// The length of a clip's recording: the first of its front camera's main
// files whose head tells one (a clip being recorded tells none yet; its
// event copy, once made, does).
Json ClipSeconds(const Recording &r, const DurationOf &durationOf) {
    // MakeCatalogue has sorted the files, so the plain clip is asked before its event copy, and a
    // failed durationOf just moves on to the next.
    for (const RecordingFile &f : r.files) {
        uint64_t ms = 0;
        // The tests on type and name come first, so durationOf, which may be empty, is called only
        // for files that can answer. A ".TS" clip is never asked and ends as null.
        if (!IsPhotoType(f.type) && !IsRearType(f.type) && !IsSubStreamType(f.type) &&
            std::string(ContentTypeOf(f.name)) == "video/mp4" && durationOf && durationOf(f.path, &ms)) {
            return static_cast<double>(ms) / 1000.0;
        }
    }
    return nullptr;
}

Json RecordingObject(const Recording &r, const SizeOf &sizeOf, const DurationOf &durationOf) {
    Json files = Json::array();
    uint64_t total = 0;
    for (const RecordingFile &f : r.files) {
        uint64_t size = 0;
        // A file that is gone stays in the listing with a null size and adds nothing to the total.
        // Unlike durationOf, sizeOf is called unchecked and must be set.
        const bool sized = sizeOf(f.path, &size);
        total += sized ? size : 0;
        files.push_back(Json{{"name", f.name},
                             {"url", kFilesUrl + f.name},
                             {"dir", TypeName(f.type)},
                             {"camera", IsRearType(f.type) ? "rear" : "front"},
                             {"stream", IsSubStreamType(f.type) ? "sub" : "main"},
                             {"event", IsEventType(f.type)},
                             {"content_type", ContentTypeOf(f.name)},
                             {"size", sized ? Json(size) : Json(nullptr)}});
    }
    return Json{{"id", r.id},
                {"type", KindName(r.kind)},
                {"time", TimeOf(r.id)},
                {"day", DayOf(r.id)},
                {"duration", r.kind == kKindPhoto ? Json(nullptr) : ClipSeconds(r, durationOf)},
                {"size", total},
                {"protected", r.kind == kKindEvent},
                {"thumbnail", "/api/recordings/" + r.id + "/thumbnail"},
                {"files", files}};
}

// Compact output. With the replace handler, a name that is not valid UTF-8 gets replacement
// characters instead of making dump throw.
std::string Dump(const Json &json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

// The match is case-sensitive: "MP4" is known, "mp4" falls to application/octet-stream, as does a
// name without a dot.
const char *ContentTypeOf(const std::string &name) {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    return ext == "MP4" ? "video/mp4" : ext == "TS" ? "video/mp2t" : ext == "JPG" ? "image/jpeg"
                                                                                  : "application/octet-stream";
}

Catalogue MakeCatalogue(const std::string &root, const std::vector<ListedFile> &list) {
    Catalogue c;
    c.root = root;
    for (const ListedFile &entry : list) {
        // Checked before TypeName is asked for the type's directory.
        if (entry.type >= ROVA_DIR_COUNT) {
            continue;
        }
        // The closing slash keeps a directory whose name only begins the same from matching. The
        // second find below refuses anything deeper than one level.
        const std::string dir = root + "/" + TypeName(entry.type) + "/";
        const std::string base = BaseName(entry.path);
        if (entry.path.compare(0, dir.size(), dir) != 0 || entry.path.find('/', dir.size()) != std::string::npos ||
            base.empty()) {
            continue;
        }
        // Only the last recording is compared, so entries of one base must be adjacent in the
        // list; a split run would give two recordings with one id.
        if (c.recordings.empty() || c.recordings.back().id != base) {
            c.recordings.push_back(Recording{base, kKindMovie, {}});
        }
        c.recordings.back().files.push_back(
            RecordingFile{entry.path.substr(root.size() + 1), entry.path, entry.type});
    }
    // A second pass, since kinds need all of a recording's files and byName needs their positions
    // after sorting. It holds indexes, not pointers, so a copied or moved catalogue stays valid.
    for (size_t i = 0; i < c.recordings.size(); ++i) {
        Recording &r = c.recordings[i];
        std::stable_sort(r.files.begin(), r.files.end(), [](const RecordingFile &a, const RecordingFile &b) {
            return FileRank(a.type) < FileRank(b.type);
        });
        r.kind = KindOf(r.files);
        for (size_t j = 0; j < r.files.size(); ++j) {
            c.byName.emplace(r.files[j].name, std::make_pair(i, j));
        }
    }
    return c;
}

const RecordingFile *ThumbnailSource(const Recording &recording) {
    // The front camera's sub-stream is already thumbnail-sized (the least
    // to read and decode); else its main stream or photo; else the rear's.
    const RecordingFile *best = nullptr;
    // Front sub-stream 0, front main or photo 1, rear sub-stream 2, rear main or photo 3.
    auto rank = [](const RecordingFile &f) {
        return (IsRearType(f.type) ? 2 : 0) + (IsSubStreamType(f.type) ? 0 : 1);
    };
    for (const RecordingFile &f : recording.files) {
        // Strictly less: on a tie the earlier file stays, so a plain file is preferred to its
        // event copy.
        if (best == nullptr || rank(f) < rank(*best)) {
            best = &f;
        }
    }
    return best;
}

const Recording *Catalogue::Find(const std::string &id) const {
    // Newest (greatest) id first.
    auto it = std::lower_bound(recordings.begin(), recordings.end(), id,
                               [](const Recording &r, const std::string &want) { return r.id > want; });
    // The search stops at the first id not greater than the wanted one, which may be an older
    // recording, hence the equality test.
    return it != recordings.end() && it->id == id ? &*it : nullptr;
}

// The result points into the catalogue and lasts only as long as its vectors stay unchanged.
const RecordingFile *Catalogue::FindFile(const std::string &name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &recordings[it->second.first].files[it->second.second];
}

std::string ListingJson(const Catalogue &catalogue, const ListQuery &query, const SizeOf &sizeOf,
                        const DurationOf &durationOf) {
    Json days = Json::array();
    Json page = Json::array();
    uint64_t total = 0;
    for (const Recording &r : catalogue.recordings) {
        // Kinds are tested as bits, so one query can ask for several.
        if ((query.kinds & r.kind) == 0) {
            continue;
        }
        const std::string day = DayOf(r.id);
        // Newest first puts a day's recordings side by side, so comparing with the last day is
        // enough.
        if (days.empty() || days.back()["day"] != day) {
            days.push_back(Json{{"day", day}, {"recordings", 0}});
        }
        days.back()["recordings"] = days.back()["recordings"].get<uint64_t>() + 1;
        // After the day's count, so the days list stays complete when one day is asked for.
        if (!query.day.empty() && day != query.day) {
            continue;
        }
        // With offset 20 and limit 10, matches 20 to 29 are taken. Subtracting, once total has
        // reached offset, avoids the overflow that offset + limit could have.
        if (total >= query.offset && total - query.offset < query.limit) {
            page.push_back(RecordingObject(r, sizeOf, durationOf));
        }
        // Counting goes on past a full page, because total and days cover all matches.
        ++total;
    }
    return Dump(Json{{"total", total},
                     {"offset", query.offset},
                     {"limit", query.limit},
                     {"days", days},
                     {"recordings", page}});
}

std::string RecordingJson(const Recording &recording, const SizeOf &sizeOf, const DurationOf &durationOf) {
    return Dump(RecordingObject(recording, sizeOf, durationOf));
}

}  // namespace rec
