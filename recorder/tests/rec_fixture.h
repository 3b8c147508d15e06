// Support for the recorder's unit tests: a temporary card root, files of a
// given size with recording names, and the list read back.
#ifndef ROVA_RECORD_TEST_FIXTURE_H
#define ROVA_RECORD_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "card.h"
#include "store.h"

namespace rec_test {

// A fresh directory under /tmp whose path the library's root rules accept
// (mkdtemp uses letters and digits only).
class TempRoot : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rec_unit_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_tmp = tmpl;
        m_root = m_tmp + "/sd";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_tmp + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Writes <root>/<dir>/<name> with `bytes` bytes of `fill`.
    std::string Put(const std::string &dir, const std::string &name, size_t bytes, char fill = 'x') {
        std::string d = m_root + "/" + dir;
        mkdir(m_root.c_str(), 0755);
        mkdir(d.c_str(), 0755);
        std::string path = d + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
        return path;
    }

    static std::string Read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A file of the tests' data directory (data/make_mp4_fixtures.sh).
    static std::string Fixture(const std::string &name) {
        std::string bytes = Read(std::string(ROVA_RECORD_TEST_DATA) + "/" + name);
        EXPECT_FALSE(bytes.empty()) << name;
        return bytes;
    }

    static bool Exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // The paths of the list, newest first.
    static std::vector<std::string> Listed(rec::Store &store) {
        std::vector<rec::Entry> entries;
        std::string error;
        EXPECT_TRUE(store.ReadList(&entries, &error)) << error;
        std::vector<std::string> paths;
        for (const rec::Entry &e : entries) {
            paths.push_back(e.path);
        }
        return paths;
    }

    std::string m_tmp;
    std::string m_root;
};

}  // namespace rec_test

#endif  // ROVA_RECORD_TEST_FIXTURE_H
