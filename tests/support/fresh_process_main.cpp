// The main of every GoogleTest binary of the suite: each test runs in a
// fresh process of its own, as under ctest, because the library's session
// state is process-wide and never reset. Run directly with several tests
// selected, the binary lists them (with the filter it was given), runs
// itself once per test with --gtest_filter naming that test, and reports
// like GoogleTest; a failed test's output is shown in full.
//
// It runs the tests in its own process instead when
//   - at most one test is selected (the filter names one test, as ctest and
//     IDEs do, or matches one),
//   - it is asked only to list them (--gtest_list_tests),
//   - --in-process is given or CALLHOME_TEST_IN_PROCESS=1 is set, for a
//     debugger or a deliberate run of several tests in one process.
//
// A binary built with CALLHOME_TEST_ENVIRONMENT="NAME=VALUE;..." (the same
// settings its ctest tests get) starts itself again with them set when they
// are not, so that a direct run sees what ctest's does; not to list tests.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace {

constexpr const char *kChildVariable = "CALLHOME_TEST_CHILD";
constexpr const char *kInProcessVariable = "CALLHOME_TEST_IN_PROCESS";
constexpr const char *kInProcessFlag = "--in-process";

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// This program's file. Read through the link rather than executed as
// /proc/self/exe, which under valgrind is valgrind's own tool.
std::string self_path()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "/proc/self/exe";
    }
    return std::string(buf, static_cast<size_t>(n));
}

// Sets the binary's built-in environment; true when something changed.
bool apply_environment()
{
#ifdef CALLHOME_TEST_ENVIRONMENT
    bool changed = false;
    std::string settings = CALLHOME_TEST_ENVIRONMENT;
    size_t start = 0;
    while (start < settings.size()) {
        size_t end = settings.find(';', start);
        if (end == std::string::npos) {
            end = settings.size();
        }
        const std::string item = settings.substr(start, end - start);
        start = end + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            continue;
        }
        const std::string name = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        // A search path that begins with the wanted one counts as set (a
        // cross runner adds its own folders after it).
        const char *now = std::getenv(name.c_str());
        const bool set =
            now != nullptr && (value == now || starts_with(now, (value + ":").c_str()));
        if (!set) {
            setenv(name.c_str(), value.c_str(), 1);
            changed = true;
        }
    }
    return changed;
#else
    return false;
#endif
}

struct Run {
    int status = -1; // as waitpid reports it
    std::string output;
};

// Runs this binary with `args` (argv[0] first), its standard output and
// error captured together.
Run run_self(const std::vector<std::string> &args)
{
    Run run;
    int fds[2];
    if (pipe(fds) != 0) {
        run.output = std::string("pipe: ") + std::strerror(errno) + "\n";
        return run;
    }
    const pid_t pid = fork();
    if (pid == -1) {
        run.output = std::string("fork: ") + std::strerror(errno) + "\n";
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        setenv(kChildVariable, "1", 1);
        const std::string self = self_path();
        execv(self.c_str(), argv.data());
        std::fprintf(stderr, "cannot run %s again: %s\n", self.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        run.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (waitpid(pid, &run.status, 0) == -1 && errno == EINTR) {
    }
    return run;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    return "status " + std::to_string(status);
}

// The full names GoogleTest lists, in its order: "Suite." lines, then the
// suite's tests indented by two spaces; "  # GetParam() = ..." comments
// follow some names.
std::vector<std::string> parse_listing(const std::string &listing, bool with_disabled)
{
    std::vector<std::string> names;
    std::string suite;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) {
            end = listing.size();
        }
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        const size_t comment = line.find("  #");
        if (comment != std::string::npos) {
            line.erase(comment);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (starts_with(line, "  ")) {
            if (suite.empty()) {
                continue;
            }
            const std::string test = line.substr(2);
            const bool disabled =
                starts_with(test, "DISABLED_") || suite.find("DISABLED_") != std::string::npos;
            if (!disabled || with_disabled) {
                names.push_back(suite + test);
            }
        } else if (line.back() == '.') {
            suite = line;
        } else {
            suite.clear(); // some other output
        }
    }
    return names;
}

// A filter without patterns or lists names at most one test.
bool names_one_test(const std::string &filter)
{
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

int run_in_process(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace

int main(int argc, char **argv)
{
    // Listing the tests needs no environment; ctest lists them (also through
    // a cross emulator, which a new start would leave) without it.
    bool listing_only = false;
    for (int i = 1; i < argc; ++i) {
        listing_only = listing_only || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    if (!listing_only && apply_environment()) {
        execv(self_path().c_str(), argv);
        std::fprintf(stderr, "%s: cannot start again with its test environment: %s\n", argv[0],
                     std::strerror(errno));
        return 1;
    }

    bool in_process = false;
    if (const char *v = std::getenv(kChildVariable); v != nullptr) {
        in_process = true;
        unsetenv(kChildVariable); // not inherited by the test's own children
    }
    if (const char *v = std::getenv(kInProcessVariable); v != nullptr && std::strcmp(v, "1") == 0) {
        in_process = true;
    }

    // Arguments: --in-process is ours; --gtest_filter and --gtest_output are
    // replaced or kept back for the runs of single tests; the rest goes to
    // every run as given.
    std::vector<char *> kept{argv[0]};
    std::vector<std::string> passed;
    std::string filter;
    bool listing = false;
    bool with_disabled = false;
    bool output_requested = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == kInProcessFlag) {
            in_process = true;
            continue;
        }
        kept.push_back(argv[i]);
        if (starts_with(a, "--gtest_filter=")) {
            filter = a.substr(std::strlen("--gtest_filter="));
            continue;
        }
        if (starts_with(a, "--gtest_output")) {
            output_requested = true;
            continue;
        }
        listing = listing || a == "--gtest_list_tests";
        with_disabled = with_disabled || starts_with(a, "--gtest_also_run_disabled_tests");
        passed.push_back(a);
    }
    if (filter.empty()) {
        if (const char *env = std::getenv("GTEST_FILTER"); env != nullptr) {
            filter = env;
        }
    }
    kept.push_back(nullptr);
    int kept_argc = static_cast<int>(kept.size()) - 1;

    if (in_process || listing || names_one_test(filter)) {
        return run_in_process(kept_argc, kept.data());
    }

    std::vector<std::string> list_args{argv[0], "--gtest_list_tests"};
    if (!filter.empty()) {
        list_args.push_back("--gtest_filter=" + filter);
    }
    const Run listed = run_self(list_args);
    if (!WIFEXITED(listed.status) || WEXITSTATUS(listed.status) != 0) {
        std::fprintf(stderr, "%s: listing the tests failed (%s):\n%s", argv[0],
                     describe_status(listed.status).c_str(), listed.output.c_str());
        return 1;
    }
    const std::vector<std::string> names = parse_listing(listed.output, with_disabled);
    if (names.size() <= 1) {
        return run_in_process(kept_argc, kept.data());
    }
    if (output_requested) {
        std::fprintf(stderr,
                     "note: --gtest_output is not written when each test runs in a process of "
                     "its own; add --in-process for a report of one process\n");
    }

    std::printf("[==========] Running %zu tests, each in a fresh process (%s or %s=1 runs "
                "them in this one).\n",
                names.size(), kInProcessFlag, kInProcessVariable);
    std::fflush(stdout);
    std::vector<std::string> failed;
    std::vector<std::string> skipped;
    const auto all_start = std::chrono::steady_clock::now();
    for (const std::string &name : names) {
        std::printf("[ RUN      ] %s\n", name.c_str());
        std::fflush(stdout);
        std::vector<std::string> args{argv[0], "--gtest_filter=" + name};
        args.insert(args.end(), passed.begin(), passed.end());
        const auto start = std::chrono::steady_clock::now();
        const Run run = run_self(args);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        const bool ok = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
        if (!ok) {
            std::fputs(run.output.c_str(), stdout);
            std::printf("[  FAILED  ] %s (%lld ms, %s)\n", name.c_str(), static_cast<long long>(ms),
                        describe_status(run.status).c_str());
            failed.push_back(name);
        } else if (run.output.find("[  SKIPPED ] " + name) != std::string::npos) {
            std::printf("[  SKIPPED ] %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
            skipped.push_back(name);
        } else {
            std::printf("[       OK ] %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
        }
        std::fflush(stdout);
    }
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - all_start)
                           .count();
    std::printf("[==========] %zu tests ran, each in a fresh process. (%lld ms total)\n",
                names.size(), static_cast<long long>(total));
    std::printf("[  PASSED  ] %zu tests.\n", names.size() - failed.size() - skipped.size());
    if (!skipped.empty()) {
        std::printf("[  SKIPPED ] %zu tests, listed below:\n", skipped.size());
        for (const std::string &name : skipped) {
            std::printf("[  SKIPPED ] %s\n", name.c_str());
        }
    }
    if (!failed.empty()) {
        std::printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
        for (const std::string &name : failed) {
            std::printf("[  FAILED  ] %s\n", name.c_str());
        }
        std::printf("\n%2zu FAILED TEST%s\n", failed.size(), failed.size() == 1 ? "" : "S");
    }
    return failed.empty() ? 0 : 1;
}
