// The host the suite runs on is the one the build was made for: the
// expected byte order and pointer size come from the build (a cross
// toolchain states them for its target), the observed ones from the running
// program. Every payload test in the suite proves the library's byte order
// only when it runs on a host of the expected order, which this makes sure.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef CALLHOME_EXPECT_BIG_ENDIAN
#error "the build must define CALLHOME_EXPECT_BIG_ENDIAN"
#endif
#ifndef CALLHOME_EXPECT_POINTER_SIZE
#error "the build must define CALLHOME_EXPECT_POINTER_SIZE"
#endif

namespace {

// Memory order of a 32-bit word as the running program lays it out. The
// word is read through a volatile so the bytes come from memory at run time.
void observed_bytes(uint8_t out[4])
{
    volatile uint32_t word = 0x0A0B0C0Du;
    uint32_t copy = word;
    std::memcpy(out, &copy, sizeof copy);
}

TEST(Host, ByteOrderIsTheTargets)
{
    uint8_t bytes[4];
    observed_bytes(bytes);
#if CALLHOME_EXPECT_BIG_ENDIAN
    const uint8_t expected[4] = {0x0A, 0x0B, 0x0C, 0x0D};
    const char *name = "big-endian";
#else
    const uint8_t expected[4] = {0x0D, 0x0C, 0x0B, 0x0A};
    const char *name = "little-endian";
#endif
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes))
        << "the build expects a " << name << " host, but 0x0A0B0C0D is laid out as " << std::hex
        << unsigned(bytes[0]) << ' ' << unsigned(bytes[1]) << ' ' << unsigned(bytes[2]) << ' '
        << unsigned(bytes[3]);
}

TEST(Host, CompilerAgreesWithTheExpectedByteOrder)
{
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__)
    const bool compiled_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    EXPECT_EQ(compiled_big, CALLHOME_EXPECT_BIG_ENDIAN != 0)
        << "the compiler built for the other byte order than the build expects";
#else
    GTEST_SKIP() << "the compiler does not report its byte order";
#endif
}

TEST(Host, PointerAndSizeWidthsAreTheTargets)
{
    EXPECT_EQ(sizeof(void *), size_t{CALLHOME_EXPECT_POINTER_SIZE});
    // Linux targets are ILP32 or LP64: size_t and long follow the pointer.
    EXPECT_EQ(sizeof(size_t), size_t{CALLHOME_EXPECT_POINTER_SIZE});
    EXPECT_EQ(sizeof(long), size_t{CALLHOME_EXPECT_POINTER_SIZE});
}

} // namespace
