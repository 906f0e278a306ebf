// Kestrel access against the simulated bench: the debug-hub node search and the
// kestrel register protocol.
#include "engine_test.h"

#include <fstream>

namespace {

using KESTREL_ACCESS = ENGINE_TEST;

TEST_F(KESTREL_ACCESS, FindsTheKestrelAsSecondOfThreeNodes) {
    open_kestrel();
    const PGMD_KH_MANAGER_DATA& data = m_probe->kestrel_data();
    EXPECT_EQ(data.ir_length, 8u);
    EXPECT_EQ(data.address_bits, 2u);
    EXPECT_EQ(data.node_address, 2u);
    EXPECT_EQ(data.node_version, 1u);
    // Instruction 5 at node 2 is the 10-bit VIR value 0x205.
    ASSERT_TRUE(m_probe->vir(PGMD_KESTREL_IP_CONFIG_STATUS));
    m_probe->release(); // closing the device sends what the server still holds
    auto bench_state = engine_lab().state();
    EXPECT_EQ(bench_state["hub.vir_width"], "8");
    EXPECT_EQ(bench_state["hub.address"], "2");
    EXPECT_EQ(bench_state["hub.instruction"], "5");
}

TEST_F(KESTREL_ACCESS, NodeSearchCases) {
    struct CASE {
        const char* nodes;
        bool found;
        DWORD address_bits;
        DWORD node_address;
    };
    const CASE cases[] = {
        {"hub_nodes", false, 0, 0},                               // N = 0
        {"hub_nodes analyzer probe", false, 2, 0},                // no kestrel among the nodes
        {"hub_nodes probe kestrel analyzer kestrel", true, 3, 2}, // the first of two kestrels
        {"hub_nodes kestrel", true, 1, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.nodes);
        bench("reset");
        bench(c.nodes);
        m_probe->new_kestrel(true);
        ASSERT_TRUE(m_probe->configure_image());
        m_probe->hardware_error() = 0;
        EXPECT_EQ(m_probe->startup(false, true), c.found);
        EXPECT_EQ(m_probe->hardware_error(), c.found ? 0u : 4u);
        EXPECT_EQ(m_probe->kestrel_data().address_bits, c.address_bits);
        EXPECT_EQ(m_probe->kestrel_data().node_address, c.node_address);
        EXPECT_EQ(posted("Kestrel Hub IP not loaded"), !c.found);
        m_probe->release();
        m_capture.reset();
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
    }
}

TEST_F(KESTREL_ACCESS, RejectsAVirtualIrOfSevenBits) {
    bench("fault vir_width_7");
    m_probe->new_kestrel(true);
    ASSERT_TRUE(m_probe->configure_image());
    EXPECT_FALSE(m_probe->startup(false, true));
    EXPECT_EQ(m_probe->kestrel_data().ir_length, 7u);
    EXPECT_EQ(texts(),
              std::vector<std::string>{"Expected virtual IR length of at least 8 bits for kestrel device, "
                                       "but found virtual IR length of 7."});
    m_probe->release();
}

TEST_F(KESTREL_ACCESS, UnconfiguredControllerHasNoKestrel) {
    m_probe->new_kestrel(true);
    EXPECT_FALSE(m_probe->startup(false, true));
    EXPECT_TRUE(posted("Kestrel Hub IP not loaded"));
    m_probe->release();
}

TEST_F(KESTREL_ACCESS, ReadsReturnExactlyTheRequestedBits) {
    open_kestrel();
    const QWORD power = 0x0000A5A5C3C31234ULL;
    ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_POWER, 48, power, true));
    QWORD value = 0;
    ASSERT_TRUE(m_probe->read(PGMD_KESTREL_IP_POWER, 64, value));
    EXPECT_EQ(value, power) << "the 16 bits beyond the 48-bit register are the zeros shifted in";
    ASSERT_TRUE(m_probe->read(PGMD_KESTREL_IP_POWER, 2, value));
    EXPECT_EQ(value, power & 3);
    m_probe->release();
}

TEST_F(KESTREL_ACCESS, CommitLoadsTheIdleInstruction) {
    open_kestrel();
    // Committed: in effect when the call returns, and the VIR holds the idle instruction.
    ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_CLOCK_RATIO, 5, 18, true));
    EXPECT_EQ(state("hub.instruction"), "255");
    EXPECT_EQ(state("kestrel.clock_ratio"), "18");
    // Not committed: the VIR keeps addressing the register.
    ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_CLOCK_RATIO, 5, 17, false));
    m_probe->release();
    EXPECT_EQ(state("hub.instruction"), "11");
    EXPECT_EQ(state("kestrel.clock_ratio"), "17");
}

TEST_F(KESTREL_ACCESS, MultipleDataRegisterScansInOneStream) {
    open_kestrel();
    ASSERT_TRUE(m_probe->instruction(false, 6, PGMD_NONE));
    BYTE buffer[8] = {};
    BYTE* out = buffer;
    ASSERT_TRUE(m_probe->multiple_access(32, 2, &out, 4));
    for (int k = 0; k < 2; ++k) {
        const BYTE* id = buffer + 4 * k;
        EXPECT_EQ(id[0] | id[1] << 8 | id[2] << 16 | static_cast<DWORD>(id[3]) << 24, 0x0310D6B5u);
    }
    m_probe->release();
}

TEST_F(KESTREL_ACCESS, DutWithoutSerialFlashLoaderHasNoNode) {
    open_kestrel();
    BYTE order[4] = {1, 0, 0, 0};
    ASSERT_TRUE(m_probe->set_active(order));
    m_probe->dut_count(1);
    ASSERT_TRUE(m_probe->startup(true, false));
    EXPECT_FALSE(m_probe->find_dut_node(0, PGM_JIC_SFL));
    EXPECT_TRUE(posted("Kestrel Hub IP not loaded"));
    EXPECT_EQ(m_probe->dut_data(0).write_count, 0u);
    m_probe->release();
}

// The node search on a DUT finds the serial flash loader the programmer loads into it (slot 0 alone on
// the DUT chain), and refuses a loader whose virtual instruction is narrower than 12 bits (the bench's
// loader has 2 unless the `sfl_vir_width` fault widens it), one older than version 3, and a node of
// another IP searched for by its id.
TEST_F(KESTREL_ACCESS, SerialFlashLoaderNodeSearchEdges) {
    const std::string loader = engine_lab().work() + "/sfl_vv5.sof";
    std::ofstream(loader) << "KHSIM-IMAGE 1\ndesign sfl\nidcode 0x02A156B5\nend\n";
    const auto ir_text = [](int found) {
        return "Expected virtual IR length of at least 12 bits for kestrel device, but found virtual IR "
               "length of " +
               std::to_string(found) + ".";
    };
    struct CASE {
        std::vector<std::string> faults;
        DWORD ip;
        bool found;
        DWORD ir_length;    // of the loader's hub
        DWORD node_address; // 0: no node with that id
        std::vector<std::string> texts;
    };
    const CASE cases[] = {
        {{}, PGM_JIC_SFL, false, 2, 1, {ir_text(2)}},
        {{"fault sfl_vir_width 0 11"}, PGM_JIC_SFL, false, 11, 1, {ir_text(11)}},
        {{"fault sfl_vir_width 0 12"}, PGM_JIC_SFL, true, 12, 1, {}},
        {{"fault sfl_vir_width 0 12", "fault sfl_version 0 2"},
         PGM_JIC_SFL,
         false,
         12,
         1,
         {"Kestrel Hub Test -- Only support version 3 and above SFL"}},
        {{"fault sfl_vir_width 0 12", "fault sfl_version 0 3"}, PGM_JIC_SFL, true, 12, 1, {}},
        {{"fault sfl_node_id 0 9"}, 9, false, 2, 1, {"Kestrel Hub Test -- Unsupported IP"}},
        {{"fault sfl_node_id 0 9"}, PGM_JIC_SFL, false, 2, 0, {"Kestrel Hub IP not loaded"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.faults) + " ip " + std::to_string(c.ip));
        bench("reset");
        for (const std::string& fault : c.faults) {
            bench(fault);
        }
        open_kestrel();
        BYTE order[4] = {1, 0, 0, 0};
        ASSERT_TRUE(m_probe->set_active(order));
        m_probe->release();
        uint32_t result = 0;
        ASSERT_TRUE(m_engine->get_programmer()->pgme_program_device_in_chain(ENGINE_LAB::k_dut_id, 0, loader,
                                                                             result, PGME_MODE_PROGRAM, 0));
        ASSERT_EQ(state("slot.0.sfl"), "running");
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        m_probe->dut_count(1);
        ASSERT_TRUE(m_probe->startup(true, false));
        EXPECT_EQ(m_probe->find_dut_node(0, static_cast<PGM_JIC_ID>(c.ip)), c.found);
        const PGMD_KH_MANAGER_DATA& record = m_probe->dut_data(0);
        EXPECT_EQ(record.ir_length, c.ir_length);
        EXPECT_EQ(record.node_address, c.node_address);
        EXPECT_EQ(record.write_count, 0u);
        EXPECT_EQ(texts(), c.texts);
        m_probe->release();
    }
}

// A register access is one stream written from Run-Test/Idle. A flow that reset the TAP (the
// remote-update loops do) and goes on without a node search finds it in Test-Logic-Reset: the server
// takes it to Run-Test/Idle first, and the access reads and writes the right register.
TEST_F(KESTREL_ACCESS, RegisterAccessStartsFromWhereverTheTapWasLeft) {
    open_kestrel();
    ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_CLOCK_RATIO, 5, 9, true));
    ASSERT_TRUE(m_probe->reset_tap(false));
    QWORD value = 0;
    ASSERT_TRUE(m_probe->read(PGMD_KESTREL_IP_CLOCK_RATIO, 5, value));
    EXPECT_EQ(value, 9u);
    ASSERT_TRUE(m_probe->reset_tap(false));
    ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_CLOCK_RATIO, 5, 22, true));
    m_probe->release();
    EXPECT_EQ(state("kestrel.clock_ratio"), "22");
}

} // namespace
