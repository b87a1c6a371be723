// The C++ test programs' main. With KVX_TEST_EACH_ALONE=1 and no filter, every case runs
// in a process of its own, as the default build registers them with CTest, but the
// program starts only once: each case runs in a child forked from the started program,
// under a settings root of its own. A start under the sanitizers costs more than most
// cases, so the CI run uses it.
#include <link.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_root.hpp"

namespace {

bool disabled(const std::string& name)
{
    return name.rfind("DISABLED_", 0) == 0 || name.find(".DISABLED_") != std::string::npos ||
        name.find("/DISABLED_") != std::string::npos;
}

std::vector<std::string> enabledCases()
{
    std::vector<std::string> names;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
            if (!disabled(name))
                names.push_back(std::move(name));
        }
    }
    return names;
}

// One case in a child; its exit status (a signal counts as a failure).
int runAlone(const std::string& name)
{
    const pid_t parent = ::getpid();
    // The case's settings root is made and removed here, with its shared memory: a case
    // that crashes leaves nothing behind either.
    kvx::test::ScopedRoot caseRoot;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        // A child outliving a killed program (a time-out) would run on unseen.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        caseRoot.disown();
        kvx::test::disownProcessRoot();
        GTEST_FLAG_SET(filter, name);
        int status = RUN_ALL_TESTS();
        // A name the filter does not pick would pass without running.
        if (testing::UnitTest::GetInstance()->test_to_run_count() != 1) {
            std::printf("%s: the filter picked %d cases, not this one\n", name.c_str(),
                        testing::UnitTest::GetInstance()->test_to_run_count());
            status = 1;
        }
        std::exit(status);  // exit, not _exit: the leak check runs at exit
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 1;
        }
    }
    if (WIFSIGNALED(status)) {
        std::printf("%s ended by signal %d\n", name.c_str(), WTERMSIG(status));
        return 1;
    }
    return WEXITSTATUS(status);
}

// Reads every page of the loaded modules' writable segments. Each child's leak check
// scans them all; a page the parent never mapped would otherwise be mapped anew in every
// child, some 2,000 page faults a case, while one mapped before the fork is inherited.
__attribute__((no_sanitize("address", "thread", "undefined"))) int mapWritableSegments(dl_phdr_info* info, std::size_t,
                                                                                       void*)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0)
            continue;
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        const std::uintptr_t end = begin + segment.p_memsz;
        for (std::uintptr_t at = begin & ~static_cast<std::uintptr_t>(page - 1); at < end; at += page)
            (void)*reinterpret_cast<const volatile unsigned char*>(at);
    }
    return 0;
}

int runEachAlone()
{
    ::dl_iterate_phdr(mapWritableSegments, nullptr);
    std::vector<std::string> failed;
    const std::vector<std::string> names = enabledCases();
    for (const std::string& name : names)
        if (runAlone(name) != 0)
            failed.push_back(name);
    std::printf("[ EACH ALONE ] %zu cases, each in a process of its own: %zu failed\n", names.size(), failed.size());
    for (const std::string& name : failed)
        std::printf("[   FAILED   ] %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    const char* alone = std::getenv("KVX_TEST_EACH_ALONE");
    if (alone != nullptr && std::strcmp(alone, "1") == 0 && GTEST_FLAG_GET(filter) == "*")
        return runEachAlone();
    return RUN_ALL_TESTS();
}
