// Where the sockets live: the runtime directory is created private, and a
// directory that others could tamper with is refused.
#include <cstring>
#include <ostream>
#include <string>

#include "local_fixture.h"

namespace vesk_local_test {
namespace {

using RuntimeDir = LocalTransportTest;

// SetUp creates root_ but merely names dir_, so the directory is missing until client() binds, and
// that bind has to make it.
TEST_F(RuntimeDir, MissingDirectoryIsCreatedPrivate)
{
    // With no umask the mode seen below is the one the transport asked for. Under a umask of 077
    // even a mkdir with 0777 would come out as 0700 and the test would prove nothing.
    const mode_t old = umask(0);
    const int32_t h = client();
    // Restored ahead of the first ASSERT, which returns from the test on failure and would leave
    // the mask at 0.
    umask(old);
    ASSERT_GE(h, 0);
    struct stat st {};
    // lstat does not follow links, so a symlink to a directory would fail the S_ISDIR check.
    ASSERT_EQ(lstat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 removes the file type but keeps the setuid, setgid and sticky bits, so a
    // stray one of those fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // rfind with position 0 can match at the start alone, which makes this a prefix test: 0 when
    // the path begins with dir_ + "/c", npos otherwise.
    EXPECT_EQ(socket_path(h).rfind(dir_ + "/c", 0), 0u) << socket_path(h);
}

TEST_F(RuntimeDir, FallsBackToTheUsersRuntimeDirectory)
{
    // SetUp has set this variable, and the fallback is reached without it. root_ comes from
    // mkdtemp with mode 0700, and the sockets are expected in a "vesk" directory below it.
    unsetenv("VESK_LOCAL_DIR");
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", root_.c_str(), 1), 0);
    const int32_t h = client();
    ASSERT_GE(h, 0);
    EXPECT_EQ(socket_path(h).rfind(root_ + "/vesk/c", 0), 0u) << socket_path(h);
}

// The names passed to vesk_bind hold slashes and "..", which would lead out of the directory if
// they were ever used to build a path.
TEST_F(RuntimeDir, SocketNamesAreMadeOfNumbersOnly)
{
    const vesk_bind_addr a = node_addr(0xFE000000u);
    const int32_t s = vesk_bind(VESK_LOCAL_BIND_SERVE, 0x58D, &a, "../../evil name");
    const int32_t c = vesk_bind(1, -1, &a, "/etc/passwd");
    ASSERT_GE(s, 0);
    ASSERT_GE(c, 0);
    // The service's name is "s", the node as eight hex digits, a dot and the ap as eight more:
    // 0xFE000000 and 0x58D give sfe000000.0000058d.
    EXPECT_EQ(socket_path(s), dir_ + "/sfe000000.0000058d");
    char want[32];
    // A client's name is "c" and its session id as 16 zero-padded hex digits. With the slash and
    // the terminator that is 19 bytes of the 32.
    std::snprintf(want, sizeof want, "/c%016llx",
                  static_cast<unsigned long long>(vesk_local_session_id(c)));
    EXPECT_EQ(socket_path(c), dir_ + want);
}

// One way to spoil the runtime directory. The step is a function because the rows are built before
// any test runs, while the paths it needs exist once SetUp has made them.
struct Unsafe {
    const char *name;
    // Prepares `dir` (inside the private test root `root`) so that it must
    // be refused.
    std::function<void(const std::string &dir, const std::string &root)> prepare;
    bool needs_root;
};
// Rows print as their names (never as raw bytes, padding included).
void PrintTo(const Unsafe &row, std::ostream *os) { *os << row.name; }

class UnsafeRuntimeDir : public LocalTransportTest, public ::testing::WithParamInterface<Unsafe> {};

// Neither a client nor a served session binds there, and nothing is created.
TEST_P(UnsafeRuntimeDir, IsRefused)
{
    if (GetParam().needs_root && geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory to another user";
    }
    // A failed ASSERT inside prepare leaves just that function. The test goes on from here but is
    // already marked as failed.
    GetParam().prepare(dir_, root_);
    EXPECT_EQ(client(), -1);
    EXPECT_EQ(serve(kService), -1);
    char path[256];
    // The query must refuse what the binds refuse, or another program would be pointed at a
    // directory the transport does not use.
    EXPECT_EQ(vesk_local_runtime_dir(path, sizeof path), -1);
    // files() follows a symlink, so in the SymlinkToPrivateDir case this looks into the link's
    // target. Where opendir fails, as for a regular file or a dangling link, the list is empty
    // anyway.
    EXPECT_TRUE(files().empty());
}

// Returns void because the ASSERT macros need a function without a result.
void make_dir(const std::string &dir, mode_t mode)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask: under 022, 0770 would become 0750 and test a different
    // case. chmod sets the bits exactly, the sticky one included.
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsafeRuntimeDir,
                         ::testing::Values(Unsafe{"GroupWritable",
                                                  [](const std::string &d, const std::string &) {
                                                      make_dir(d, 0770);
                                                  },
                                                  false},
                                           Unsafe{"OthersWritable",
                                                  [](const std::string &d, const std::string &) {
                                                      // The group has no bits here, so the refusal must
                                                      // come from those of the others.
                                                      make_dir(d, 0703);
                                                  },
                                                  false},
                                           Unsafe{"GroupReadable",
                                                  [](const std::string &d, const std::string &) {
                                                      make_dir(d, 0750);
                                                  },
                                                  false},
                                           Unsafe{"OthersReadable",
                                                  [](const std::string &d, const std::string &) {
                                                      make_dir(d, 0705);
                                                  },
                                                  false},
                                           Unsafe{"GroupSearchOnly",
                                                  [](const std::string &d, const std::string &) {
                                                      // A single search bit for the group, with neither
                                                      // read nor write, is enough to be refused.
                                                      make_dir(d, 0710);
                                                  },
                                                  false},
                                           Unsafe{"UsualSharedMode",
                                                  [](const std::string &d, const std::string &) {
                                                      // The mode a plain mkdir with 0777 leaves under a
                                                      // umask of 022.
                                                      make_dir(d, 0755);
                                                  },
                                                  false},
                                           Unsafe{"StickyWorldWritable",
                                                  [](const std::string &d, const std::string &) {
                                                      // The mode usual for /tmp. The sticky bit stops
                                                      // users from removing each other's files, but not
                                                      // from creating their own.
                                                      make_dir(d, 01777);
                                                  },
                                                  false},
                                           Unsafe{"SymlinkToPrivateDir",
                                                  [](const std::string &d, const std::string &r) {
                                                      // The target would be accepted under its own name,
                                                      // so it is the link itself that must be refused.
                                                      make_dir(r + "/real", 0700);
                                                      ASSERT_EQ(
                                                          symlink((r + "/real").c_str(), d.c_str()),
                                                          0);
                                                  },
                                                  false},
                                           Unsafe{"DanglingSymlink",
                                                  [](const std::string &d, const std::string &r) {
                                                      // The target is never created. mkdir does not follow
                                                      // such a link but fails with EEXIST, so the path is
                                                      // taken without being a directory.
                                                      ASSERT_EQ(symlink((r + "/nowhere").c_str(),
                                                                        d.c_str()),
                                                                0);
                                                  },
                                                  false},
                                           Unsafe{"RegularFile",
                                                  [](const std::string &d, const std::string &) {
                                                      // Mode 0600 gives nothing to group or others, which
                                                      // leaves the file type as the reason to refuse.
                                                      const int fd =
                                                          open(d.c_str(), O_CREAT | O_WRONLY, 0600);
                                                      ASSERT_GE(fd, 0);
                                                      close(fd);
                                                  },
                                                  false},
                                           Unsafe{"OwnedByAnotherUser",
                                                  [](const std::string &d, const std::string &) {
                                                      // The mode is the accepted one and the owner alone
                                                      // is wrong. chown to another user takes privilege,
                                                      // hence the needs_root flag of this row.
                                                      make_dir(d, 0700);
                                                      ASSERT_EQ(chown(d.c_str(), 54321, 54321), 0);
                                                  },
                                                  true}),
                         [](const ::testing::TestParamInfo<Unsafe> &row) {
                             // Test names may hold letters, digits and underscores, so the rows'
                             // names have no spaces or dashes.
                             return std::string(row.param.name);
                         });

// Programs beside the transport learn the directory its binds use; a buffer
// too small for it is left alone and told the length needed.
TEST_F(RuntimeDir, IsReportedAsTheBindsUseIt)
{
    char path[256];
    // The filler makes a write into the short buffer visible.
    std::memset(path, 'x', sizeof path);
    const auto len = static_cast<int32_t>(dir_.size());
    // The size equals the path's length and leaves no room for the terminator: the path has 31
    // characters, 31 bytes are offered and 32 are needed. The result is 31 here as in the call
    // that succeeds, so a caller compares it with its buffer's size to tell the two apart.
    EXPECT_EQ(vesk_local_runtime_dir(path, static_cast<uint32_t>(dir_.size())), len);
    EXPECT_EQ(path[0], 'x');
    ASSERT_EQ(vesk_local_runtime_dir(path, sizeof path), len);
    EXPECT_EQ(std::string(path), dir_);
    const int32_t h = client();
    ASSERT_GE(h, 0);
    EXPECT_EQ(socket_path(h).rfind(std::string(path) + "/c", 0), 0u) << socket_path(h);
}

TEST_F(RuntimeDir, ParentMustExist)
{
    // Two levels are missing, "no" and "such". The transport may create the last component of the
    // path but not its parents.
    ASSERT_EQ(setenv("VESK_LOCAL_DIR", (root_ + "/no/such").c_str(), 1), 0);
    EXPECT_EQ(client(), -1);
    EXPECT_EQ(vesk_local_runtime_dir(nullptr, 0), -1);
}

TEST_F(RuntimeDir, PathTooLongForSocketsIsRefused)
{
    // root_ has 27 characters, so the path has 27 + 1 + 100 = 128, more than the 108 bytes of
    // sun_path on Linux even before a socket name is added. Its parent exists and 100 characters
    // are a valid file name, so length is the one reason to refuse.
    ASSERT_EQ(setenv("VESK_LOCAL_DIR", (root_ + "/" + std::string(100, 'd')).c_str(), 1), 0);
    EXPECT_EQ(client(), -1);
}

} // namespace
} // namespace vesk_local_test
