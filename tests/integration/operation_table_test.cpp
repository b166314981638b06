// The table of the operations against the public header: every opcode that
// callhome.h defines has its row, under the macro's own name, and every row
// but the alert record's answer (opcode 0, which has no macro) is one of
// the header's opcodes. The rows' order and names are checked when the
// table compiles; this is the check that the compiler cannot make, since a
// new macro alone changes nothing the build reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "callhome_operations.h"

namespace {

namespace protocol = callhome::protocol;

// NAME -> value of every "#define CALLHOME_OPC_NAME 0x...u" in the header.
std::map<std::string, uint32_t> header_opcodes()
{
    std::ifstream in(CALLHOME_PUBLIC_HEADER);
    EXPECT_TRUE(in.good()) << "cannot read " << CALLHOME_PUBLIC_HEADER;
    const std::regex define(R"(^#define CALLHOME_OPC_([A-Z0-9_]+) (0x[0-9A-Fa-f]+)u?\s*$)");
    std::map<std::string, uint32_t> out;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, define)) {
            out[m[1]] = static_cast<uint32_t>(std::strtoul(m[2].str().c_str(), nullptr, 16));
        }
    }
    return out;
}

TEST(OperationTable, HoldsEveryOpcodeOfThePublicHeaderByItsName)
{
    const std::map<std::string, uint32_t> defined = header_opcodes();
    ASSERT_FALSE(defined.empty()) << "no CALLHOME_OPC_ macro found in " << CALLHOME_PUBLIC_HEADER;
    for (const auto &[name, value] : defined) {
        const protocol::Operation *op = protocol::find_operation(value);
        ASSERT_NE(op, nullptr) << "CALLHOME_OPC_" << name
                               << " has no row in lib/protocol/callhome_operations.h";
        EXPECT_EQ(op->name, name) << "the row of opcode " << value;
    }
    for (const protocol::Operation &op : protocol::kOperations) {
        if (op.opcode == protocol::kOpcRequestReply) {
            continue;
        }
        const auto it = defined.find(op.name);
        EXPECT_TRUE(it != defined.end() && it->second == op.opcode)
            << "the row " << op.name << " is not an opcode of callhome.h";
    }
}

} // namespace
