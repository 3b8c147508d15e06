// rovactl: command-line front end of the recording-file manager.
//
//   rovactl --root DIR init
//   rovactl --root DIR list [--json] [TYPE...]
//   rovactl --root DIR new TYPE KIND
//   rovactl --root DIR oldest TYPE...
//   rovactl --root DIR related PATH TYPE
//   rovactl --root DIR emr PATH
//   rovactl --root DIR type PATH
//   rovactl --root DIR loop [--clips N] [--keep N] [--clip-size BYTES]
//
// Every subcommand initialises the module on the root (which creates the
// directory tree), does its work through the public interface and tears the
// module down again.  Library log lines go to standard error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "rovactl.h"

namespace rovactl {
namespace {

int LogToStderr(const char *pazFormat, va_list args) { return std::vfprintf(stderr, pazFormat, args); }

// Validators that accept exactly what ParseType / ParseKind accept, so that a
// bad name is a usage error reported by the parser.
CLI::Validator TypeValidator() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            uint32_t enDir = 0;
            return ParseType(text, &enDir) ? std::string() : "unknown type '" + text + "'";
        },
        "TYPE", "type");
}

CLI::Validator KindValidator() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            uint32_t enKind = 0;
            return ParseKind(text, &enKind) ? std::string() : "unknown kind '" + text + "' (MP4, JPG or TS)";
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

int CmdList(const std::vector<std::string> &names, bool json) {
    std::vector<uint32_t> types = names.empty() ? AllTypes() : TypesOf(names);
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

int CmdOldest(const std::vector<std::string> &names) {
    std::vector<uint32_t> types = TypesOf(names);
    uint32_t u32Amount = 0;
    int32_t rc = Scan(types, &u32Amount);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_Scan", rc);
    }
    Entry oldest{};
    int status = FindOldest(types.data(), static_cast<uint32_t>(types.size()), &oldest);
    if (status != 0) {
        return status;
    }
    PrintEntry(oldest);
    return 0;
}

int CmdRelated(const std::string &path, const std::string &type) {
    char azPath[kPathSize];
    int32_t rc = ZU_ROVA_GetRelatedFilePath(path.c_str(), TypeOf(type), azPath, sizeof azPath);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetRelatedFilePath", rc);
    }
    std::printf("%s\n", azPath);
    return 0;
}

int CmdEmr(const std::string &path) {
    char azPath[kPathSize];
    int32_t rc = ZU_ROVA_GetEmrFilePath(path.c_str(), azPath, sizeof azPath);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetEmrFilePath", rc);
    }
    std::printf("%s\n", azPath);
    return 0;
}

int CmdType(const std::string &path) {
    uint32_t enDir = ROVA_DIR_COUNT;
    int32_t rc = ZU_ROVA_GetFileDirType(path.c_str(), &enDir);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetFileDirType", rc);
    }
    std::printf("%s\n", TypeName(enDir));
    return 0;
}

int Main(int argc, char **argv) {
    CLI::App app{"rovactl: recording-file manager of a camera recorder"};
    app.require_subcommand(1);
    app.fallthrough();  // global options may also follow the subcommand

    std::string root;
    bool verbose = false;
    uint32_t logLevel = 3;
    app.add_option("--root", root, "Root directory of the recordings (created when missing)")->required();
    app.add_flag("-v,--verbose", verbose, "Print the library's detail lines (log level 1)");
    CLI::Option *levelOpt =
        app.add_option("--log-level", logLevel, "Library log level: 1 detail, 3 failures (default), 4+ silent");

    CLI::App *init = app.add_subcommand("init", "Create the directory tree and print the fourteen directories");

    std::vector<std::string> listTypes;
    bool json = false;
    CLI::App *list = app.add_subcommand("list", "Scan and print index, type and path, newest first");
    list->add_option("TYPE", listTypes, "Types to scan (all by default)")->check(TypeValidator());
    list->add_flag("--json", json, "Print one JSON array");

    std::string newType;
    std::string newKind;
    CLI::App *create = app.add_subcommand("new", "Print the path of the next new file of a type and kind");
    create->add_option("TYPE", newType, "Type, e.g. Movie or ROVA_DIR_MOVIE")->required()->check(TypeValidator());
    create->add_option("KIND", newKind, "Kind: MP4, JPG or TS")->required()->check(KindValidator());

    std::vector<std::string> oldestTypes;
    CLI::App *oldest = app.add_subcommand("oldest", "Scan the types and print their oldest file");
    oldest->add_option("TYPE", oldestTypes, "Types to scan and search")->required()->check(TypeValidator());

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
    CLI::App *loop = app.add_subcommand("loop", "Play a recorder doing loop recording on the root");
    loop->add_option("--clips", loopOptions.clips, "Movie clips to record")->capture_default_str();
    loop->add_option("--keep", loopOptions.keep, "Most movie clips kept on disk")->capture_default_str();
    loop->add_option("--clip-size", loopOptions.clipSize, "Bytes per clip")->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }

    ZU_ROVA_LOG_SetOutputFunc(LogToStderr);
    ZU_ROVA_LOG_SetEnabledLevel(levelOpt->count() > 0 ? logLevel : (verbose ? 1U : 3U));

    if (loop->parsed()) {
        return RunLoop(root, loopOptions);
    }

    Session session(root);
    if (session.InitResult() != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_Init " + root, session.InitResult());
    }
    if (init->parsed()) {
        return CmdInit(root);
    }
    if (list->parsed()) {
        return CmdList(listTypes, json);
    }
    if (create->parsed()) {
        return CmdNew(newType, newKind);
    }
    if (oldest->parsed()) {
        return CmdOldest(oldestTypes);
    }
    if (related->parsed()) {
        return CmdRelated(relPath, relType);
    }
    if (emr->parsed()) {
        return CmdEmr(emrPath);
    }
    return CmdType(typePath);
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
