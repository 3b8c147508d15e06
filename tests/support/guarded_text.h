// Text that ends right before an unreadable page, so that a read past its
// end faults instead of passing unnoticed.
#ifndef ROVA_GUARDED_TEXT_H
#define ROVA_GUARDED_TEXT_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace rovatest {

// Copies bytes so that the last one is the last readable byte of a page; the
// following page is PROT_NONE.  Nothing is appended: for a C string pass the
// terminating zero as part of the bytes (GuardedText::CString).
class GuardedText {
public:
    explicit GuardedText(const std::string &bytes) {
        m_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        m_size = m_page * ((bytes.size() + m_page - 1) / m_page + 1);
        void *map = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return;
        }
        m_base = static_cast<char *>(map);
        char *guard = m_base + m_size - m_page;
        if (::mprotect(guard, m_page, PROT_NONE) != 0) {
            ADD_FAILURE() << "mprotect failed";
        }
        m_data = guard - bytes.size();
        if (!bytes.empty()) {
            std::memcpy(m_data, bytes.data(), bytes.size());
        }
    }
    static GuardedText CString(const std::string &text) { return GuardedText(text + std::string(1, '\0')); }
    ~GuardedText() {
        if (m_base != nullptr) {
            ::munmap(m_base, m_size);
        }
    }
    GuardedText(GuardedText &&other) noexcept
        : m_base(other.m_base), m_data(other.m_data), m_size(other.m_size), m_page(other.m_page) {
        other.m_base = nullptr;
    }
    GuardedText(const GuardedText &) = delete;
    GuardedText &operator=(const GuardedText &) = delete;
    GuardedText &operator=(GuardedText &&) = delete;

    const char *data() const { return m_data; }

private:
    char *m_base = nullptr;
    char *m_data = nullptr;
    size_t m_size = 0;
    size_t m_page = 0;
};

}  // namespace rovatest

#endif  // ROVA_GUARDED_TEXT_H
