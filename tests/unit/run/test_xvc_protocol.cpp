// The XVC command reader of 'khbench xvc': every command whole and cut at every byte (a
// client's writes may arrive in any pieces), several commands in one receive, a shift of
// zero bits and one of the whole budget, and the bytes that close a client (unknown words,
// a shift over the budget, told before its vectors come) with what the terminal shows.
#include "xvc_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string le32(uint32_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
            static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
}

// A shift of `bits` cycles with TMS bytes of 0xA5 and TDI bytes of 0x3C.
std::string shift_command(uint32_t bits) {
    const size_t bytes = (bits + 7) / 8;
    return "shift:" + le32(bits) + std::string(bytes, '\xA5') + std::string(bytes, '\x3C');
}

// What a command came out as: "getinfo", "settck 100", "shift 13 a5.. 3c..".
std::string describe(const XVC_COMMAND& command) {
    switch (command.kind) {
    case XVC_COMMAND_KIND::GETINFO:
        return "getinfo";
    case XVC_COMMAND_KIND::SETTCK:
        return "settck " + std::to_string(command.period_ns);
    case XVC_COMMAND_KIND::SHIFT:
        break;
    }
    std::string text = "shift " + std::to_string(command.bits);
    const size_t bytes = (command.bits + 7) / 8;
    bool tms_ok = true;
    bool tdi_ok = true;
    for (size_t i = 0; i < bytes; ++i) {
        tms_ok = tms_ok && command.tms[i] == 0xA5;
        tdi_ok = tdi_ok && command.tdi[i] == 0x3C;
    }
    return text + (tms_ok ? " tms" : " bad-tms") + (tdi_ok ? " tdi" : " bad-tdi");
}

// Feeds `input` in pieces of `piece` bytes and takes every command as soon as it is complete.
std::vector<std::string> read_all(const std::string& input, size_t piece, XVC_READ& last,
                                  uint32_t budget = 64) {
    XVC_COMMAND_READER reader(budget);
    std::vector<std::string> commands;
    last = XVC_READ::MORE;
    for (size_t at = 0; at < input.size() && last != XVC_READ::MALFORMED && last != XVC_READ::OVERSIZED;
         at += piece) {
        const std::string part = input.substr(at, piece);
        reader.feed(reinterpret_cast<const uint8_t*>(part.data()), part.size());
        XVC_COMMAND command;
        while ((last = reader.next(command)) == XVC_READ::COMMAND) {
            commands.push_back(describe(command));
        }
    }
    return commands;
}

TEST(XvcCommandReader, ReadsEveryCommandHoweverTheBytesArrive) {
    const std::string session = "getinfo:" + ("settck:" + le32(100)) + shift_command(13) + shift_command(0) +
                                shift_command(512) + "getinfo:";
    const std::vector<std::string> expected = {"getinfo",         "settck 100",        "shift 13 tms tdi",
                                               "shift 0 tms tdi", "shift 512 tms tdi", "getinfo"};
    for (size_t piece = 1; piece <= session.size(); ++piece) {
        SCOPED_TRACE(piece);
        XVC_READ last;
        EXPECT_EQ(read_all(session, piece, last), expected);
        EXPECT_EQ(last, XVC_READ::MORE);
    }
}

TEST(XvcCommandReader, WaitsForTheRestOfACommand) {
    XVC_COMMAND_READER reader(64);
    XVC_COMMAND command;
    const std::string cut = shift_command(16).substr(0, 13); // the header and 3 of 4 vector bytes
    reader.feed(reinterpret_cast<const uint8_t*>(cut.data()), cut.size());
    EXPECT_EQ(reader.next(command), XVC_READ::MORE);
    EXPECT_EQ(reader.pending(), 13u);
}

TEST(XvcCommandReader, ClosesOnWhatIsNoCommandAndOnShiftsOverTheBudget) {
    struct CASE {
        std::string input;
        size_t commands_before; // complete commands ahead of the bad one
        XVC_READ result;
        std::string problem;
    };
    const CASE cases[] = {
        {"hello:", 0, XVC_READ::MALFORMED,
         "unknown command 'hello:' (XVC 1.0 has getinfo:, settck: and shift:)"},
        {"getinfo:getinfo;", 1, XVC_READ::MALFORMED,
         "unknown command 'getinfo;' (XVC 1.0 has getinfo:, settck: and shift:)"},
        {"GETINFO:", 0, XVC_READ::MALFORMED,
         "unknown command 'GETINFO:' (XVC 1.0 has getinfo:, settck: and shift:)"},
        // Control bytes are shown escaped, and a long run of bytes cut.
        {"\x1b[31mred text that goes on and on", 0, XVC_READ::MALFORMED,
         "unknown command '\\x1b[31mred text th...' (XVC 1.0 has getinfo:, settck: and shift:)"},
        // The budget is 64 bytes per vector: 512 bits pass, 513 do not, told from the header alone.
        {"shift:" + le32(513), 0, XVC_READ::OVERSIZED,
         "shift of 513 bits, more than the 512 a shift may carry (getinfo: answers 64 bytes per vector)"},
        {"getinfo:shift:" + le32(0xFFFFFFFF), 1, XVC_READ::OVERSIZED,
         "shift of 4294967295 bits, more than the 512 a shift may carry (getinfo: answers 64 bytes per "
         "vector)"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.problem);
        XVC_COMMAND_READER reader(64);
        reader.feed(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
        XVC_COMMAND command;
        for (size_t i = 0; i < c.commands_before; ++i) {
            EXPECT_EQ(reader.next(command), XVC_READ::COMMAND);
        }
        EXPECT_EQ(reader.next(command), c.result);
        EXPECT_EQ(reader.problem(), c.problem);
    }
}

TEST(XvcCommandReader, AnswersGetinfoWithItsBudget) {
    EXPECT_EQ(xvc_getinfo_answer(1048576), "xvcServer_v1.0:1048576\n");
}

} // namespace
