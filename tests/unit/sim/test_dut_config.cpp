// DUT configuration through the kestrel, driven with raw TMS/TDI vectors: passive streams built with the
// suite's bitstream writer, the device checks (identity, MSEL, clock ratio, key, checksum), the failure
// cycle, user mode, key programming through the DUT cable and the configuration faults.
#include "bench.h"
#include "sim_driver.h"

#include <gtest/gtest.h>

#include <map>

#include "orvant_formats.h"

using namespace khsim;
using namespace khsim_test;

namespace {

constexpr std::uint32_t k_velmor = 0x02A156B5, k_quenda = 0x02B126B5, k_tamrin = 0x02C076B5;
constexpr std::uint32_t k_real_key = 0x1234ABCD, k_faked_key = 0x0BADF00D;
constexpr std::uint64_t k_const0 = 0x00302D54534E4F43, k_const1 = 0x00312D54534E4F43, k_osc = 0x43534F;
constexpr std::size_t k_head_end = 59; // index of the last header byte (16 padding + 44 - 1)

std::string part_of(std::uint32_t idcode) {
    for (const auto& d : orvant::device_table()) {
        if (d.idcode == idcode) {
            return d.name;
        }
    }
    return "UNKNOWN";
}

struct stream_spec {
    std::uint32_t idcode = k_velmor;
    bool compressed = false;
    bool encrypted = false;
    std::uint32_t key = k_real_key;
};

std::vector<std::uint8_t> make_rbf(const stream_spec& wanted) {
    orvant::bitstream b;
    b.idcode = wanted.idcode;
    b.device_hash = orvant::device_hash(part_of(wanted.idcode));
    b.compressed = wanted.compressed;
    b.encrypted = wanted.encrypted;
    b.key_check = wanted.encrypted ? wanted.key : 0;
    b.design = {{"DESIGN_KIND", "dut_test"}, {"DUT_DESIGN_TYPE", wanted.compressed ? "1" : "0"}};
    b.filler_size = 512;
    return orvant::encode_bitstream(b);
}

std::vector<std::uint8_t> make_ekp(std::uint32_t idcode, std::uint32_t key) {
    orvant::object_file ekp;
    ekp.kind = "EKP";
    ekp.set_field("device", part_of(idcode));
    ekp.set_field("idcode", "0x" + orvant::hex8(idcode));
    ekp.set_field("key_names", "Key1,Key2");
    ekp.set_field("key_check", "0x" + orvant::hex8(key));
    return orvant::serialize_object(ekp);
}

bit_vector bits_of(const std::vector<std::uint8_t>& bytes) {
    return bit_vector::from_bytes(bytes.data(), bytes.size() * 8);
}

// DCLK cycle at which byte `index` is complete.
std::uint64_t cycle_of(std::uint64_t index, unsigned width, unsigned ratio) {
    return ((8 * index + 7) / width + 1) * ratio;
}

unsigned data_instruction(unsigned width) {
    return width == 1 ? 6 : width == 8 ? 7 : width == 16 ? 8 : 9;
}

class SimConfig : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(b.load_scenario(k_default_scenario, "default", error)) << error;
        hub.reset();
        hub.configure(make_design_image(design_kind::kestrel_default));
        ASSERT_EQ(b.controller().design(), design_kind::kestrel_default);
    }
    void run(const std::string& line) {
        std::vector<std::string> out;
        ASSERT_TRUE(b.run(line, out)) << line << ": " << (out.empty() ? "" : out.back());
    }
    std::string state(const std::string& key) const {
        for (const auto& line : b.state()) {
            const auto sp = line.find(' ');
            if (line.substr(0, sp) == key) {
                return line.substr(sp + 1);
            }
        }
        return "?";
    }
    // The engine's sequence up to the data: select, JTAG MSEL, NCONFIG pulse and NSTATUS wait, MSEL,
    // clock ratio (16 first, then ratio - 1).
    void prepare(unsigned slot, std::uint32_t msel, unsigned ratio) {
        hub.write(3, 8, 1U << slot);
        hub.write(10, 6, 0x00);
        hub.load_vir(4);
        int reads = 0;
        while ((hub.read(5, 2) & 1U) == 0 && ++reads < 20) {
        }
        ASSERT_LT(reads, 20);
        hub.write(10, 6, msel);
        hub.write(11, 5, 16);
        hub.write(11, 5, ratio - 1);
    }
    // One data scan; `edge_by_edge` clocks it one TCK at a time (the remote_bitbang path) instead of in bulk.
    void send(unsigned width, const std::vector<std::uint8_t>& bytes, bool edge_by_edge = false) {
        scan_builder s;
        s.ir(k_user1, 10);
        s.dr(hub.vir(data_instruction(width)), 10);
        s.ir(k_user0, 10);
        s.dr_bits(bits_of(bytes));
        if (!edge_by_edge) {
            hub.run(s);
            return;
        }
        for (std::size_t i = 0; i < s.size(); ++i) {
            b.hub_cable().step(s.tms().get(i), s.tdi().get(i));
        }
    }
    std::uint64_t status() { return hub.read(5, 2); }
    std::uint64_t data_count() { return hub.read(12, 32); }
    std::uint64_t usermode(unsigned selector) {
        hub.write(13, 4, selector);
        return hub.read(14, 64);
    }
    // Puts slot `slot` alone on the DUT chain.
    void chain_only(unsigned slot) { hub.write(2, 15, (1U << (3 * slot)) | (1U << 12)); }
    // Key programming through the DUT cable; returns KEY_PROGRAM_STATUS.
    std::uint64_t program_key(const std::vector<std::uint8_t>& file) {
        scan_builder s;
        s.reset();
        s.ir(0x012, 10);
        s.ir(0x013, 10);
        s.dr_bits(bits_of(file));
        s.ir(0x014, 10);
        s.ir(0x015, 10);
        const auto k = s.dr(0, 32);
        s.set_tdo(dut(s.tms(), s.tdi()));
        return s.captured_value(k);
    }

    bench b;
    hub_driver hub{local_cable(b.hub_cable())};
    cable_fn dut{local_cable(b.dut_cable())};
};

struct good_case {
    const char* name;
    unsigned slot;
    std::uint32_t idcode;
    unsigned width;
    std::uint32_t msel;
    unsigned ratio;
    bool compressed;
};

TEST_F(SimConfig, GoodStreamsConfigureAndTheTestDesignAnswers) {
    const good_case cases[] = {
        {"ps", 0, k_velmor, 1, 0x11, 1, false},   {"ps compressed", 1, k_quenda, 1, 0x11, 1, true},
        {"x8", 2, k_tamrin, 8, 0x18, 1, false},   {"x8 compressed", 0, k_velmor, 8, 0x1A, 2, true},
        {"x16", 1, k_quenda, 16, 0x04, 1, false}, {"x16 compressed", 2, k_tamrin, 16, 0x06, 4, true},
        {"x32", 0, k_velmor, 32, 0x0C, 1, false}, {"x32 compressed", 0, k_velmor, 32, 0x0E, 8, true},
    };
    for (const good_case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.slot, c.msel, c.ratio);
        auto rbf = make_rbf({c.idcode, c.compressed, false});
        rbf.insert(rbf.end(), 16, 0xFF); // extra 0xFF after the stream is harmless
        send(c.width, rbf);
        EXPECT_EQ(status(), 3U) << state("slot." + std::to_string(c.slot) + ".config_error");
        EXPECT_EQ(usermode(0), c.compressed ? k_const1 : k_const0);
        EXPECT_EQ(usermode(1), k_osc);
        EXPECT_EQ(usermode(2), c.idcode);
        EXPECT_EQ(state("slot." + std::to_string(c.slot) + ".config"), "usermode");
    }
}

TEST_F(SimConfig, StreamSplitOverScansAndPreloadWordIsNotData) {
    prepare(0, 0x0C, 1);
    hub.write(9, 32, 0xFFFAFFFF); // a preload word between pulse and data must not reach the DUT
    EXPECT_EQ(state("kestrel.preload"), "0xFFFAFFFF");
    const auto rbf = make_rbf({k_velmor, false, false});
    const std::size_t cut = 101; // not a multiple of the bus width
    send(32, {rbf.begin(), rbf.begin() + cut});
    EXPECT_EQ(status(), 1U); // still receiving
    send(32, {rbf.begin() + cut, rbf.end()});
    EXPECT_EQ(status(), 3U) << state("slot.0.config_error");

    // The same edge by edge, preload word included.
    prepare(0, 0x0C, 1);
    scan_builder preload;
    preload.ir(k_user1, 10);
    preload.dr(hub.vir(9), 10);
    preload.ir(k_user0, 10);
    preload.dr(0xFFFAFFFF, 32);
    for (std::size_t i = 0; i < preload.size(); ++i) {
        b.hub_cable().step(preload.tms().get(i), preload.tdi().get(i));
    }
    send(32, rbf, true);
    EXPECT_EQ(status(), 3U) << state("slot.0.config_error");
}

struct bad_case {
    const char* name;
    unsigned slot;
    stream_spec stream;
    unsigned width;
    std::uint32_t msel;
    unsigned ratio;
    const char* error; // start of the failure text
};

TEST_F(SimConfig, HeaderMismatchDrivesNstatusLowAtTheHeader) {
    const bad_case cases[] = {
        {"other device", 0, {k_quenda, false, false}, 8, 0x18, 1, "stream built for IDCODE"},
        {"MSEL of another width", 0, {k_velmor, false, false}, 8, 0x04, 1, "MSEL 0x04 selects a 16-bit"},
        {"MSEL of another variant", 0, {k_velmor, true, false}, 8, 0x18, 2, "MSEL 0x18 expects a plain"},
        {"MSEL not passive", 0, {k_velmor, false, false}, 1, 0x13, 1, "MSEL 0x13 selects no passive"},
        {"x32 on a part without it", 1, {k_quenda, false, false}, 32, 0x0C, 1, "MSEL 0x0C selects no"},
        {"ratio too low for compression", 2, {k_tamrin, true, false}, 16, 0x06, 2, "clock ratio register 1"},
        {"ratio too high", 2, {k_tamrin, false, false}, 8, 0x18, 2, "clock ratio register 1"},
        {"encrypted, no key", 1, {k_quenda, false, true}, 16, 0x05, 2, "encrypted stream, no key"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.slot, c.msel, c.ratio);
        send(c.width, make_rbf(c.stream));
        EXPECT_EQ(status(), 0U);
        EXPECT_EQ(data_count(), cycle_of(k_head_end, c.width, c.ratio));
        EXPECT_EQ(state("slot." + std::to_string(c.slot) + ".config_error").rfind(c.error, 0), 0U)
            << state("slot." + std::to_string(c.slot) + ".config_error");
        EXPECT_EQ(usermode(2), 0U);
    }
}

TEST_F(SimConfig, ChecksumErrorFailsWhereTheCheckerFindsItAndNconfigRestarts) {
    prepare(0, 0x18, 1);
    auto rbf = make_rbf({k_velmor, false, false});
    rbf[rbf.size() - 20] ^= 0x01;
    orvant::bitstream decoded;
    std::string error;
    std::uint64_t offset = 0;
    ASSERT_FALSE(orvant::decode_bitstream(rbf, decoded, error, &offset));
    send(8, rbf);
    EXPECT_EQ(status(), 0U);
    EXPECT_EQ(data_count(), cycle_of(offset, 8, 1));
    EXPECT_EQ(state("slot.0.config_error"), error);
    // NSTATUS stays low until the next NCONFIG pulse; then a good stream configures.
    EXPECT_EQ(status(), 0U);
    prepare(0, 0x18, 1);
    send(8, make_rbf({k_velmor, false, false}));
    EXPECT_EQ(status(), 3U);
}

TEST_F(SimConfig, DataWhileNstatusIsLowIsIgnored) {
    hub.write(3, 8, 1);
    hub.write(10, 6, 0x18);
    hub.write(11, 5, 0);
    hub.load_vir(4); // NSTATUS low for two reads: the stream sent now is lost
    send(8, make_rbf({k_velmor, false, false}));
    EXPECT_EQ(status() & 2U, 0U);
    EXPECT_EQ(state("slot.0.config"), "reset");
}

TEST_F(SimConfig, FaultsCorruptStreamAndCondoneStuck) {
    run("fault corrupt_stream 0 100");
    prepare(0, 0x18, 1);
    send(8, make_rbf({k_velmor, false, false}));
    EXPECT_EQ(status(), 0U);
    EXPECT_EQ(data_count(), 100U);
    EXPECT_EQ(state("slot.0.faults"), "corrupt_stream=100");

    run("fault corrupt_stream 0 1000000"); // past the end: no effect
    prepare(0, 0x18, 1);
    send(8, make_rbf({k_velmor, false, false}));
    EXPECT_EQ(status(), 3U);

    run("clear corrupt_stream 0");
    run("fault condone_stuck 0");
    prepare(0, 0x18, 1);
    const auto rbf = make_rbf({k_velmor, false, false});
    send(8, rbf);
    EXPECT_EQ(status(), 1U); // NSTATUS high, CONDONE never
    EXPECT_EQ(data_count(), cycle_of(rbf.size() - 1, 8, 1));
    EXPECT_EQ(usermode(0), 0U);

    std::vector<std::string> out;
    EXPECT_FALSE(b.run("fault corrupt_stream 0", out));
    EXPECT_FALSE(b.run("fault condone_stuck 0 5", out));
    run("clear all");
    EXPECT_EQ(state("slot.0.faults"), "-");
}

TEST_F(SimConfig, KeyProgrammingThroughTheDutCable) {
    chain_only(1);
    // A key file for another device is refused and leaves no key.
    EXPECT_EQ(program_key(make_ekp(k_velmor, k_real_key)), 2U);
    EXPECT_EQ(state("slot.1.key"), "-");
    const stream_spec encrypted{k_quenda, false, true, k_real_key};

    // A faked key: the encrypted stream fails at the header.
    EXPECT_EQ(program_key(make_ekp(k_quenda, k_faked_key)), 1U);
    prepare(1, 0x05, 2);
    send(16, make_rbf(encrypted));
    EXPECT_EQ(status(), 0U);
    EXPECT_EQ(state("slot.1.config_error"), "encrypted stream, the programmed key does not match");

    // The real key: it configures (a plain stream would too).
    EXPECT_EQ(program_key(make_ekp(k_quenda, k_real_key)), 1U);
    EXPECT_EQ(state("slot.1.key"), "0x1234ABCD");
    prepare(1, 0x05, 2);
    send(16, make_rbf(encrypted));
    EXPECT_EQ(status(), 3U) << state("slot.1.config_error");

    // The wrong_key fault makes the held key never match.
    run("fault wrong_key 1");
    prepare(1, 0x05, 2);
    send(16, make_rbf(encrypted));
    EXPECT_EQ(status(), 0U);
    run("clear wrong_key 1");

    // The key is volatile: switching the slot off and on forgets it.
    hub.write(48, 48, 0xFFFULL << 12);
    hub.write(48, 48, 0);
    EXPECT_EQ(state("slot.1.key"), "-");
    prepare(1, 0x05, 2);
    send(16, make_rbf(encrypted));
    EXPECT_EQ(status(), 0U);
    EXPECT_EQ(state("slot.1.config_error"), "encrypted stream, no key programmed");
}

// Laxer key checks: key_ignored takes an encrypted stream without any key; any_key takes it under a
// faked key but still refuses it without one.
TEST_F(SimConfig, FaultsKeyIgnoredAndAnyKey) {
    chain_only(1);
    const stream_spec encrypted{k_quenda, false, true, k_real_key};
    run("fault key_ignored 1");
    prepare(1, 0x05, 2);
    send(16, make_rbf(encrypted));
    EXPECT_EQ(status(), 3U) << state("slot.1.config_error");
    EXPECT_EQ(state("slot.1.key"), "-");

    run("clear key_ignored 1");
    run("fault any_key 1");
    prepare(1, 0x05, 2);
    send(16, make_rbf(encrypted));
    EXPECT_EQ(status(), 0U);
    EXPECT_EQ(state("slot.1.config_error"), "encrypted stream, no key programmed");
    EXPECT_EQ(program_key(make_ekp(k_quenda, k_faked_key)), 1U);
    prepare(1, 0x05, 2);
    send(16, make_rbf(encrypted));
    EXPECT_EQ(status(), 3U) << state("slot.1.config_error");
}

// usermode_wrong inverts one selector's answer; condone_low_reads hides a high CONDONE from the next n
// status reads, counting down in the state report.
TEST_F(SimConfig, FaultsUsermodeWrongAndCondoneLowReads) {
    prepare(2, 0x11, 1);
    send(1, make_rbf({k_tamrin, false, false}));
    ASSERT_EQ(status(), 3U);
    for (unsigned selector = 0; selector < 3; ++selector) {
        run("fault usermode_wrong 2 " + std::to_string(selector));
        const std::uint64_t right[] = {k_const0, k_osc, k_tamrin};
        for (unsigned other = 0; other < 3; ++other) {
            EXPECT_EQ(usermode(other), other == selector ? ~right[other] : right[other]) << selector << other;
        }
    }
    run("clear usermode_wrong 2");
    EXPECT_EQ(usermode(1), k_osc);

    run("fault condone_low_reads 2 2");
    EXPECT_EQ(state("slot.2.faults"), "condone_low_reads=2");
    EXPECT_EQ(status(), 1U);
    EXPECT_EQ(state("slot.2.faults"), "condone_low_reads=1");
    EXPECT_EQ(status(), 1U);
    EXPECT_EQ(status(), 3U);
    EXPECT_EQ(usermode(0), k_const0) << "the DUT stays in user mode";
}

TEST_F(SimConfig, RemoteUpdateSelectorIsCountedOnlyInUserMode) {
    usermode(3);
    EXPECT_EQ(state("slot.0.remote_updates"), "0");
    prepare(0, 0x11, 1);
    send(1, make_rbf({k_velmor, false, false}));
    ASSERT_EQ(status(), 3U);
    usermode(3);
    EXPECT_EQ(state("slot.0.remote_updates"), "1");
    EXPECT_EQ(usermode(15), 0U);
}

} // namespace
