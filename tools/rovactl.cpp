// rovactl: command-line front end of the recording-file manager.
//
//   rovactl --root DIR init
//   rovactl --root DIR list [--json] [TYPE...]
//   rovactl --root DIR new TYPE KIND
//   rovactl --root DIR oldest TYPE...
//   rovactl --root DIR related PATH TYPE
//   rovactl --root DIR emr PATH
//   rovactl --root DIR type PATH
//   rovactl --root DIR trim [--free SIZE] [--events] [--photos] [--yes]
//   rovactl --root DIR loop [--clips N] [--keep N] [--keep-events N]
//                           [--clip-size BYTES]
//   rovactl event|photo|stop [--socket PATH]
//   rovactl status [--json] [--socket PATH]
//   rovactl --version
//
// Every subcommand checks the root itself, initialises the module on it,
// does its work through the public interface and tears the module down
// again.  Init creates the directory tree, so only init and loop (on a root
// without recordings) reach it on a root without one; the subcommands that
// only read need the tree to be there and create nothing.  Library log
// lines go to standard error, followed by rovactl's own account of what
// went wrong.  event, photo, status and stop are the client of a running
// rova-record's control socket, and need no root.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "rovactl.h"
#include "rovactl_control.h"
#include "rovactl_trim.h"

namespace rovactl {
namespace {

int LogToStderr(const char *pazFormat, va_list args) { return std::vfprintf(stderr, pazFormat, args); }

// Validators that accept exactly what ParseType / ParseKind accept, so that a
// bad name is a usage error reported by the parser.
CLI::Validator TypeValidator() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            uint32_t enDir = 0;
            return ParseType(text, &enDir) ? std::string()
                                           : "unknown type '" + text + "'; the types are " + TypeNameList() +
                                                 " (or ROVA_DIR_MOVIE and so on, in any case)";
        },
        "TYPE", "type");
}

CLI::Validator KindValidator() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            uint32_t enKind = 0;
            return ParseKind(text, &enKind) ? std::string()
                                            : "unknown kind '" + text + "'; the kinds are " + KindNameList() +
                                                  " (or ROVA_FILE_MP4 and so on, in any case)";
        },
        "KIND", "kind");
}

uint32_t TypeOf(const std::string &text) {
    uint32_t enDir = ROVA_DIR_COUNT;
    (void)ParseType(text, &enDir);  // validated by the parser
    return enDir;
}

std::vector<uint32_t> TypesOf(const std::vector<std::string> &names) {
    std::vector<uint32_t> types;
    for (const std::string &name : names) {
        types.push_back(TypeOf(name));
    }
    return types;
}

std::string TypeNames(const std::vector<uint32_t> &types) {
    std::string out;
    for (uint32_t t : types) {
        out += (out.empty() ? "" : ", ") + std::string(TypeName(t));
    }
    return out;
}

std::vector<uint32_t> AllTypes() {
    std::vector<uint32_t> types;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        types.push_back(k);
    }
    return types;
}

// JSON string literal; control characters become \u escapes.
std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void PrintEntry(const Entry &e) { std::printf("%5u  %-9s  %s\n", e.index, TypeName(e.enDir), e.path.c_str()); }

int CmdInit(const std::string &root) {
    char azNames[ROVA_DIR_COUNT][64];
    int32_t rc = ZU_ROVA_GetDirNames(azNames, ROVA_DIR_COUNT);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetDirNames", rc);
    }
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        std::printf("%s/%s\n", root.c_str(), azNames[k]);
    }
    return 0;
}

int32_t Scan(const std::vector<uint32_t> &types, uint32_t *pu32Amount) {
    return ZU_ROVA_Scan(types.data(), static_cast<uint32_t>(types.size()), pu32Amount);
}

// A subcommand that reads the list stops with an explanation when the types
// it lists hold more recordings than the list can take; any other one warns
// when the card as a whole does.
bool PastLimit(const std::string &root, const std::vector<uint32_t> &types) {
    CardCount count = CountRecordings(root);
    if (ReportPastLimit(root, count, types)) {
        return true;
    }
    WarnPastLimit(count);
    return false;
}

int CmdList(const std::string &root, const std::vector<std::string> &names, bool json) {
    std::vector<uint32_t> types = names.empty() ? AllTypes() : TypesOf(names);
    if (PastLimit(root, types)) {
        return kExitFailure;
    }
    uint32_t u32Amount = 0;
    int32_t rc = Scan(types, &u32Amount);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_Scan", rc);
    }
    std::vector<Entry> entries;
    rc = ReadList(&entries);
    if (rc != ZU_SUCCESS) {
        return ReportCode("reading the list", rc);
    }
    if (!json) {
        for (const Entry &e : entries) {
            PrintEntry(e);
        }
        return 0;
    }
    std::printf("[");
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        std::printf("%s\n  {\"index\": %u, \"type\": %s, \"path\": %s}", i == 0 ? "" : ",", e.index,
                    JsonString(TypeName(e.enDir)).c_str(), JsonString(e.path).c_str());
    }
    std::printf("%s]\n", entries.empty() ? "" : "\n");
    return 0;
}

int CmdNew(const std::string &type, const std::string &kind) {
    uint32_t enKind = ROVA_FILE_COUNT;
    (void)ParseKind(kind, &enKind);  // validated by the parser
    char azPath[kPathSize];
    int32_t rc = ZU_ROVA_CreateFilePath(enKind, TypeOf(type), azPath, sizeof azPath);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_CreateFilePath", rc);
    }
    std::printf("%s\n", azPath);
    return 0;
}

int CmdOldest(const std::string &root, const std::vector<std::string> &names) {
    std::vector<uint32_t> types = TypesOf(names);
    if (PastLimit(root, types)) {
        return kExitFailure;
    }
    uint32_t u32Amount = 0;
    int32_t rc = Scan(types, &u32Amount);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_Scan", rc);
    }
    Entry oldest{};
    int status = FindOldest(types.data(), static_cast<uint32_t>(types.size()), &oldest);
    if (status != 0) {
        if (u32Amount == 0) {
            std::fprintf(stderr, "rovactl: the card holds no recording of the type%s %s\n",
                         types.size() == 1 ? "" : "s", TypeNames(types).c_str());
        }
        return status;
    }
    PrintEntry(oldest);
    return 0;
}

// A refused path is reported with the library's code and what is wrong
// with it.
int ReportPath(const std::string &what, const std::string &root, const std::string &path, int32_t code,
               const std::string &otherwise = "") {
    int status = ReportCode(what + " " + path, code);
    std::string problem = code == ZU_ROVA_ERR_INVALID_PATH ? PathProblem(root, path) : "";
    if (problem.empty()) {
        problem = otherwise;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "rovactl: %s\n", problem.c_str());
    }
    return status;
}

int CmdRelated(const std::string &root, const std::string &path, const std::string &type) {
    char azPath[kPathSize];
    int32_t rc = ZU_ROVA_GetRelatedFilePath(path.c_str(), TypeOf(type), azPath, sizeof azPath);
    if (rc == ZU_ROVA_ERR_SAME_DIR) {
        return ReportPath("ZU_ROVA_GetRelatedFilePath", root, path, rc,
                          std::string("the file is already of type ") + TypeName(TypeOf(type)));
    }
    if (rc != ZU_SUCCESS) {
        return ReportPath("ZU_ROVA_GetRelatedFilePath", root, path, rc);
    }
    std::printf("%s\n", azPath);
    return 0;
}

int CmdEmr(const std::string &root, const std::string &path) {
    char azPath[kPathSize];
    int32_t rc = ZU_ROVA_GetEmrFilePath(path.c_str(), azPath, sizeof azPath);
    if (rc != ZU_SUCCESS) {
        return ReportPath("ZU_ROVA_GetEmrFilePath", root, path, rc,
                          "only movie clips (Movie, Movie_s, Movie_b, Movie_b_s) of kind MP4 or TS have an event "
                          "copy");
    }
    std::printf("%s\n", azPath);
    return 0;
}

int CmdType(const std::string &root, const std::string &path) {
    uint32_t enDir = ROVA_DIR_COUNT;
    int32_t rc = ZU_ROVA_GetFileDirType(path.c_str(), &enDir);
    if (rc != ZU_SUCCESS) {
        return ReportPath("ZU_ROVA_GetFileDirType", root, path, rc);
    }
    std::printf("%s\n", TypeName(enDir));
    return 0;
}

// A parse error in rovactl's words where CLI11's would mislead: a word that
// names no subcommand is reported as such, with the names that exist.
int ReportParseError(CLI::App &app, const CLI::ParseError &e, const std::vector<CLI::App *> &subcommands) {
    if (e.get_exit_code() == 0) {
        return app.exit(e);  // --help
    }
    if (app.get_subcommands().empty()) {
        std::string names;
        for (const CLI::App *sub : subcommands) {
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        std::vector<std::string> rest = app.remaining();
        if (rest.empty()) {
            std::fprintf(stderr, "rovactl: a subcommand is required: %s (rovactl --help describes them)\n",
                         names.c_str());
        } else if (!rest[0].empty() && rest[0][0] == '-') {
            std::fprintf(stderr, "rovactl: unknown option '%s' (rovactl --help lists the options)\n",
                         rest[0].c_str());
        } else {
            std::fprintf(stderr, "rovactl: unknown subcommand '%s'; the subcommands are %s\n", rest[0].c_str(),
                         names.c_str());
        }
        return kExitUsage;
    }
    (void)app.exit(e);
    return kExitUsage;
}

int Main(int argc, char **argv) {
    CLI::App app{"rovactl: recording-file manager of a camera recorder"};
    // Answered while parsing, before --root and a subcommand are required.
    app.set_version_flag("--version", std::string("rovactl ") + ROVACTL_VERSION);
    // Every option's default in --help and the manual page (subcommands
    // take the setting from here when they are made).
    app.option_defaults()->always_capture_default();
    app.require_subcommand(1);
    app.fallthrough();  // global options may also follow the subcommand

    std::string givenRoot;
    bool verbose = false;
    uint32_t logLevel = 3;
    // Required by every subcommand but the control socket's (checked after
    // the parse, in CLI11's words).
    CLI::Option *rootOpt = app.add_option(
        "--root", givenRoot,
        "Root directory of the recordings; init and loop create it and its tree when missing, the other "
        "subcommands only read an existing tree (event, photo, status and stop take none)");
    app.add_flag("-v,--verbose", verbose, "Print the library's detail lines (log level 1)");
    CLI::Option *levelOpt =
        app.add_option("--log-level", logLevel, "Library log level: 1 detail, 3 failures (default), 4+ silent");

    CLI::App *init = app.add_subcommand("init", "Create the directory tree and print the fourteen directories");

    std::vector<std::string> listTypes;
    bool json = false;
    CLI::App *list = app.add_subcommand("list", "Scan and print index, type and path, newest first");
    list->add_option("TYPE", listTypes, "Types to scan (all by default)")->default_str("")->check(TypeValidator());
    list->add_flag("--json", json, "Print one JSON array");

    std::string newType;
    std::string newKind;
    CLI::App *create = app.add_subcommand("new", "Print the path of the next new file of a type and kind");
    create->add_option("TYPE", newType, "Type, e.g. Movie or ROVA_DIR_MOVIE")->required()->check(TypeValidator());
    create->add_option("KIND", newKind, "Kind: MP4, JPG or TS")->required()->check(KindValidator());

    std::vector<std::string> oldestTypes;
    CLI::App *oldest = app.add_subcommand("oldest", "Scan the types and print their oldest file");
    oldest->add_option("TYPE", oldestTypes, "Types to scan and search")->default_str("")->required()->check(TypeValidator());

    std::string relPath;
    std::string relType;
    CLI::App *related = app.add_subcommand("related", "Print the counterpart of a file in another type");
    related->add_option("PATH", relPath, "Path of a file under the root")->required();
    related->add_option("TYPE", relType, "Type of the counterpart")->required()->check(TypeValidator());

    std::string emrPath;
    CLI::App *emr = app.add_subcommand("emr", "Print the path of the event copy of a movie clip");
    emr->add_option("PATH", emrPath, "Path of a movie clip under the root")->required();

    std::string typePath;
    CLI::App *type = app.add_subcommand("type", "Print the type of a file path");
    type->add_option("PATH", typePath, "Path of a file under the root")->required();

    LoopOptions loopOptions;
    CLI::App *loop = app.add_subcommand(
        "loop", "Test tool: play a recorder doing loop recording with fake clips, on a root without recordings");
    loop->add_option("--clips", loopOptions.clips, "Movie clips to record")->capture_default_str();
    loop->add_option("--keep", loopOptions.keep, "Most movie clips of this run kept")->capture_default_str();
    loop->add_option("--keep-events", loopOptions.keepEvents, "Most event copies of this run kept")
        ->capture_default_str();
    loop->add_option("--clip-size", loopOptions.clipSize, "Bytes per clip")->capture_default_str();

    TrimOptions trimOptions;
    CLI::App *trim = app.add_subcommand(
        "trim", "Delete the oldest loop clips with their counterparts until the card is within the list's limit "
                "(and --free): says how many and asks first");
    trim->add_option("--free", trimOptions.freeBytes,
                     "Also delete until this much is free, e.g. 2G or 500M (K, M, G: powers of 1024; 0: no such target)")
        ->transform(CLI::AsSizeValue(false));
    trim->add_flag("--events", trimOptions.events, "Event clips may go too, oldest first among the rest");
    trim->add_flag("--photos", trimOptions.photos, "Photos may go too, oldest first among the rest");
    trim->add_flag("-y,--yes", trimOptions.yes, "Delete without asking");

    // The control socket's client (rovactl_control.h).
    struct Control {
        CLI::App *app;
        ControlRequest request;
    };
    std::string socketPath = kDefaultControlSocket;
    bool statusJson = false;
    std::vector<Control> controls = {
        {app.add_subcommand("event", "Mark an event in a running rova-record (as its SIGUSR1), through its control "
                                     "socket"),
         ControlRequest::kEvent},
        {app.add_subcommand("photo", "Have a running rova-record take a photo (as its SIGUSR2)"),
         ControlRequest::kPhoto},
        {app.add_subcommand("status", "Print the state of a running rova-record: clips, free space, events, photos, "
                                      "last error"),
         ControlRequest::kStatus},
        {app.add_subcommand("stop", "Stop a running rova-record (as its SIGTERM): it finishes its last clip"),
         ControlRequest::kStop},
    };
    for (const Control &c : controls) {
        c.app->add_option("--socket", socketPath, "rova-record's control socket")->capture_default_str();
    }
    controls[2].app->add_flag("--json", statusJson, "Print the JSON object as rova-record serves it");

    // rovactl.h's statuses; the manual page's EXIT STATUS and FILES
    // sections (help2man.cmake).  After the subcommands, which would take
    // it for their own help.
    app.footer(
        "Exit status:\n"
        "  0     success\n"
        "  1     a library call, a system call or a check failed (a reading subcommand or trim on a root without its\n"
        "        tree, loop on a root that holds recordings, trim short of its target)\n"
        "  2     the command line was refused\n"
        "  3     trim was not confirmed (no --yes, and no 'y' at the question): nothing was deleted\n"
        "  6     another program holds the card's lock (rova-record, rovactl init, loop or trim): nothing was\n"
        "        touched\n"
        "  7     event, photo, status, stop: no rova-record answers on the control socket (none runs, it has no\n"
        "        socket there, or the socket's mode and group keep this user out); 1 when it refused\n"
        "  130, 143  loop was stopped by SIGINT or SIGTERM\n"
        "\n"
        "Files:\n"
        "  ROOT/rova.lock  the card's lock, held by init, loop and trim (flock; the holder's pid is written in it); stays on the card\n"
        "  /run/rova-record/control.sock  rova-record's control socket (its --control-socket), the default of --socket\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return ReportParseError(app, e,
                                {init, list, create, oldest, related, emr, type, loop, trim, controls[0].app,
                                 controls[1].app, controls[2].app, controls[3].app});
    }
    for (const Control &c : controls) {
        if (c.app->parsed()) {
            return RunControl(c.request, socketPath, statusJson);
        }
    }
    if (rootOpt->count() == 0) {
        return app.exit(CLI::RequiredError("--root")) == 0 ? 0 : kExitUsage;
    }

    std::string root;
    if (!CheckRoot(givenRoot, &root)) {
        return kExitUsage;
    }

    ZU_ROVA_LOG_SetOutputFunc(LogToStderr);
    ZU_ROVA_LOG_SetEnabledLevel(levelOpt->count() > 0 ? logLevel : (verbose ? 1U : 3U));

    if (loop->parsed()) {
        return RunLoop(root, loopOptions);
    }
    if (trim->parsed()) {
        // A card to trim has its tree: a mistyped root is said, never made
        // (nor its lock file).
        if (int status = CheckTreeToRead(root); status != 0) {
            return status;
        }
        return RunTrim(root, trimOptions);
    }

    // Before the Init that makes the tree: `init` changes the card, and
    // takes its lock; the others only read (`new` prints a name and makes
    // no file), take none, and must not leave a tree behind.
    rova_apps::CardLock lock("rovactl init");
    if (init->parsed()) {
        if (int status = LockCard(&lock, root); status != 0) {
            return status;
        }
    } else if (int status = CheckTreeToRead(root); status != 0) {
        return status;
    }
    Session session(root);
    if (session.InitResult() != ZU_SUCCESS) {
        return ReportInitFailure(root, session.InitResult());
    }
    if (list->parsed()) {
        return CmdList(root, listTypes, json);
    }
    if (oldest->parsed()) {
        return CmdOldest(root, oldestTypes);
    }
    WarnPastLimit(CountRecordings(root));
    if (init->parsed()) {
        return CmdInit(root);
    }
    if (create->parsed()) {
        return CmdNew(newType, newKind);
    }
    if (related->parsed()) {
        return CmdRelated(root, relPath, relType);
    }
    if (emr->parsed()) {
        return CmdEmr(root, emrPath);
    }
    return CmdType(root, typePath);
}

}  // namespace
}  // namespace rovactl

int main(int argc, char **argv) {
    try {
        return rovactl::Main(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rovactl: %s\n", e.what());
        return rovactl::kExitFailure;
    }
}
