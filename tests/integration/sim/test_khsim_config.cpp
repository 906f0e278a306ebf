// The khsim daemon configuring a DUT the way the bench engine does: RBF and EKP files made from the
// reference designs by the suite's converter, the kestrel driven over the hub cable's XVC server, the
// key programmed over the DUT cable's, and the design-security sequence (no key, faked key, real key).
#include "design_image.h"
#include "khsim_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace khsim_test;

namespace {

constexpr std::size_t k_budget = 1 << 20;
constexpr std::uint32_t k_quenda = 0x02B126B5;
constexpr unsigned k_slot = 1; // the Quenda V board of the default scenario
constexpr std::uint64_t k_const0 = 0x00302D54534E4F43, k_const1 = 0x00312D54534E4F43;

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KhsimConfig : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/khsim_config_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        hub.reset();
        hub.configure(khsim::make_design_image(khsim::design_kind::kestrel_default));
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // orvant_cpf with the bench's option and key files; false when it fails.
    bool convert(const std::string& sof, bool compressed, const std::string& keys, const fs::path& out) {
        const std::string data = KHBENCH_DATA_DIR "/pgm_db/";
        std::string cmd = std::string("'") + KHBENCH_SUITE_BIN_DIR + "/orvant_cpf' ";
        if (compressed) {
            cmd += "'--option=" + data + "cmp_option.txt' ";
        }
        if (!keys.empty()) {
            cmd += "'--key=" + data + keys + ":Key1:Key2' ";
        }
        cmd += "-c '" + data + sof + "' '" + out.string() + "' >/dev/null";
        return std::system(cmd.c_str()) == 0;
    }
    // Engine order: select, JTAG MSEL, NCONFIG pulse, NSTATUS wait, MSEL, ratio, one data shift.
    std::uint64_t configure(const std::vector<std::uint8_t>& rbf, unsigned width, std::uint32_t msel,
                            unsigned ratio) {
        hub.write(3, 8, 1U << k_slot);
        hub.write(10, 6, 0x00);
        hub.load_vir(4);
        for (int i = 0; i < 20 && (hub.read(5, 2) & 1U) == 0; ++i) {
        }
        hub.write(10, 6, msel);
        hub.write(11, 5, 16);
        hub.write(11, 5, ratio - 1);
        scan_builder s;
        s.ir(k_user1, 10);
        s.dr(hub.vir(width == 16 ? 8 : 7), 10);
        s.ir(k_user0, 10);
        s.dr_bits(bit_vector::from_bytes(rbf.data(), rbf.size() * 8));
        hub.run(s);
        return hub.read(5, 2);
    }
    // Key programming over the DUT cable with the slot alone on the chain; KEY_PROGRAM_STATUS.
    std::uint64_t program_ekp(const fs::path& ekp) {
        hub.write(2, 15, (1U << (3 * k_slot)) | (1U << 12));
        const auto bytes = read_bytes(ekp);
        scan_builder s;
        s.reset();
        s.ir(0x012, 10);
        s.ir(0x013, 10);
        s.dr_bits(bit_vector::from_bytes(bytes.data(), bytes.size() * 8));
        s.ir(0x014, 10);
        s.ir(0x015, 10);
        const auto k = s.dr(0, 32);
        s.set_tdo(xvc_cable(dut_xvc, k_budget)(s.tms(), s.tdi()));
        return s.captured_value(k);
    }
    std::uint64_t usermode(unsigned selector) {
        hub.write(13, 4, selector);
        return hub.read(14, 64);
    }

    khsim_process sim;
    tcp_client hub_xvc{sim.port("xvc_hub")};
    tcp_client dut_xvc{sim.port("xvc_dut")};
    tcp_client ctl{sim.port("control")};
    hub_driver hub{xvc_cable(hub_xvc, k_budget)};
    fs::path m_dir;
};

struct security_case {
    const char* sof;
    bool compressed;
    std::uint32_t msel;
    unsigned ratio;
    std::uint64_t const_value;
};

TEST_F(KhsimConfig, DesignSecuritySequenceFailsWithoutAndWithFakedKeyThenConfigures) {
    const security_case cases[] = {
        {"dut_QV5GXA5N1F35C2.sof", false, 0x05, 2, k_const0},
        {"dut_QV5GXA5N1F35C2_cmp.sof", true, 0x06, 4, k_const1},
    };
    for (const security_case& c : cases) {
        SCOPED_TRACE(c.sof);
        const fs::path rbf = m_dir / "ds.rbf", ekp = m_dir / "ds.ekp", faked = m_dir / "ds_faked.ekp";
        ASSERT_TRUE(convert(c.sof, c.compressed, "real_keys.key", rbf));
        ASSERT_TRUE(convert(c.sof, c.compressed, "real_keys.key", ekp));
        ASSERT_TRUE(convert(c.sof, c.compressed, "faked_keys.key", faked));
        const auto stream = read_bytes(rbf);
        // A power cycle of the slot, as every configuration request starts with: no key.
        hub.write(48, 48, 0xFFFULL << (12 * k_slot));
        hub.write(48, 48, 0);

        EXPECT_EQ(configure(stream, 16, c.msel, c.ratio), 0U); // 1. no EKP: NSTATUS low, no CONDONE
        EXPECT_EQ(program_ekp(faked), 1U);
        EXPECT_EQ(configure(stream, 16, c.msel, c.ratio), 0U); // 2. faked EKP
        EXPECT_EQ(program_ekp(ekp), 1U);
        EXPECT_EQ(configure(stream, 16, c.msel, c.ratio), 3U); // 3. real EKP
        EXPECT_EQ(usermode(0), c.const_value);
        EXPECT_EQ(usermode(2), k_quenda);
    }
}

TEST_F(KhsimConfig, PlainReferenceStreamWithExtraFfAndFaultFromTheControlSocket) {
    const fs::path rbf = m_dir / "plain.rbf";
    ASSERT_TRUE(convert("dut_QV5GXA5N1F35C2.sof", false, "", rbf));
    auto stream = read_bytes(rbf);
    stream.insert(stream.end(), 16, 0xFF);
    EXPECT_EQ(configure(stream, 8, 0x18, 1), 3U);
    EXPECT_EQ(usermode(0), k_const0);

    std::string status;
    control(ctl, "fault corrupt_stream 1 400", status);
    ASSERT_EQ(status, "ok");
    EXPECT_EQ(configure(stream, 8, 0x18, 1), 0U);
    EXPECT_EQ(hub.read(12, 32), 400U);
    EXPECT_EQ(usermode(0), 0U);
}

} // namespace
