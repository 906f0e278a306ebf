// khbench sfl-check and sfl-gen as a user runs them: exit statuses, the clear
// messages for an unreadable part list, unusable device data and an unknown
// part, and the mail written into the outbox.
#include "thr/thr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct RUN {
    int status = -1; // exit status
    std::string out; // standard output
    std::string err; // standard error
};

// Each test builds a private installation: a copy of the shipped device data and three SFL files
// under data/pgm_db, plus empty net and common/helper_sofs folders. khbench is pointed at these
// through environment variables. Tests can therefore edit the part list or remove files without
// touching the shipped data.
class SFL_CLI : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "khbench-sfl-cli-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place. That is why the string's writable data is
        // passed, and the result is then copied into m_root.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        fs::create_directories(m_root + "/data/pgm_db");
        // Only the devices folder and three named files are copied; pgm_parts.txt is left out.
        // Each test therefore writes its own part list or copies the shipped one.
        fs::copy(std::string(KHBENCH_DATA_DIR) + "/pgm_db/devices", m_root + "/data/pgm_db/devices",
                 fs::copy_options::recursive);
        for (const char* name : {"sfl.tcl", "sfl.v", "sfl_win.pl"}) {
            fs::copy(std::string(KHBENCH_DATA_DIR) + "/pgm_db/" + name, m_root + "/data/pgm_db/" + name);
        }
        fs::create_directories(m_root + "/net");
        fs::create_directories(m_root + "/common/helper_sofs");
    }
    void TearDown() override { fs::remove_all(m_root); }

    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write_parts(const std::string& text) const {
        std::ofstream(m_root + "/data/pgm_db/pgm_parts.txt") << text;
    }

    // Runs khbench; `suite_on_path` puts the simulated suite's tools on its PATH first, as a
    // user who installed the design suite has them (khbench finds its own suite without it).
    RUN khbench(const std::string& arguments, bool suite_on_path = true) const {
        // When PATH is not set, a minimal one is used.
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
#ifdef KHBENCH_SUITE_BIN_DIR
        if (suite_on_path) {
            path = std::string(KHBENCH_SUITE_BIN_DIR) + ":" + path;
        }
#endif
        // env -u drops KHBENCH_MAIL_COMMAND and KHBENCH_DEVICE_DB_DIR, and KHBENCH_CONFIG points
        // at /dev/null. So these settings from the environment running the tests are not seen by
        // khbench. `arguments` is appended as it stands, so a test's own shell quoting reaches the
        // shell.
        const std::string command =
            "env -u KHBENCH_MAIL_COMMAND -u KHBENCH_DEVICE_DB_DIR KHBENCH_CONFIG=/dev/null PATH=" +
            thr_shell_quote(path) + " KHBENCH_DATA_DIR=" + thr_shell_quote(m_root + "/data") +
            " KHBENCH_PGM_COMMON_DIR=" + thr_shell_quote(m_root + "/common") +
            " KHBENCH_SFL_NETWORK_DIR=" + thr_shell_quote(m_root + "/net/") +
            " KHBENCH_MAIL_OUTBOX_DIR=" + thr_shell_quote(m_root + "/outbox") + " " + KHBENCH_EXE + " " +
            arguments + " > " + thr_shell_quote(m_root + "/out.txt") + " 2> " +
            thr_shell_quote(m_root + "/err.txt");
        RUN run;
        // Output goes to files that are read back after the run, so out and err hold everything
        // the run printed.
        run.status = thr_run(command);
        run.out = read(m_root + "/out.txt");
        run.err = read(m_root + "/err.txt");
        return run;
    }

    std::string m_root; // private installation
};

// A part list with only a comment has nothing to check. No outbox folder appears, because no mail
// is written.
TEST_F(SFL_CLI, NothingMissingExitsZeroWithoutMail) {
    write_parts("// only a comment\n");
    const RUN run = khbench("sfl-check");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.out.find("No SFL image is missing using old flow\n\nNo SFL image is missing using new flow\n\n"),
        std::string::npos);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(m_root + "/outbox"));
}

TEST_F(SFL_CLI, MissingOldFlowImageExitsOneAndWritesTheMail) {
    write_parts("KM06QC20F484C8 KM06QC20 F484 QUENDAII 484 3 8 C 1.1V 0 8 4096 1000 JAM 0 1 0x030706DD\n");
    const RUN run = khbench("sfl-check");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find(
                  "   sfl_km06qc20.sof (KM06QC20F484C8 )\n   sfl_enhanced_km06qc20.sof (KM06QC20F484C8)\n"),
              std::string::npos);
    ASSERT_TRUE(fs::exists(m_root + "/outbox"));
    // The mail's file name is not fixed, so it is taken from the first entry of the outbox and
    // compared with the path in the message.
    const fs::path mail = fs::directory_iterator(m_root + "/outbox")->path();
    EXPECT_EQ(run.err,
              "khbench: SFL images are missing; notification mail written to " + mail.string() + "\n");
}

// An unreadable record is named with its line, the rest of the list is still
// checked, and the run ends with status 1 even when nothing is missing.
TEST_F(SFL_CLI, UnreadableRecordExitsOneAfterCheckingTheRest) {
    const std::string bad =
        "VV5GXB7N2F40C2 VV5GXB7 F40 VELMORV 1517 N/A 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x02A156B5";
    write_parts("// list\n" + bad +
                "\nKM06QC20F484C8 KM06QC20 F484 QUENDAII 484 3 8 C 1.1V 0 8 4096 1000 JAM 0 1 0x030706DD\n");
    RUN run = khbench("sfl-check");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("   sfl_km06qc20.sof (KM06QC20F484C8 )\n"), std::string::npos) << run.out;
    const std::string warning =
        m_root +
        "/data/pgm_db/pgm_parts.txt:2: unreadable record skipped (field 6 is not a number: 'N/A'): " + bad +
        "\n";
    const std::string summary = "khbench: 1 unreadable part-list record skipped; its part was not checked\n";
    EXPECT_EQ(run.err.substr(0, warning.size()), warning);
    // Other messages the test does not fix can come between the warning and the summary. So only
    // the start and the end of standard error are compared.
    EXPECT_EQ(run.err.substr(run.err.size() - summary.size()), summary);

    // The first run wrote a mail. Removing the outbox lets the last check show that the second run
    // writes none.
    fs::remove_all(m_root + "/outbox");
    // With both records unreadable, nothing is checked and nothing is missing, yet the status is
    // still 1. The summary switches to the plural form for 2.
    write_parts(bad + "\n" + bad + "\n");
    run = khbench("sfl-check");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("No SFL image is missing using new flow\n"), std::string::npos);
    EXPECT_EQ(run.err,
              m_root +
                  "/data/pgm_db/pgm_parts.txt:1: unreadable record skipped (field 6 is not a number: "
                  "'N/A'): " +
                  bad + "\n" + m_root +
                  "/data/pgm_db/pgm_parts.txt:2: unreadable record skipped (field 6 is not a number: "
                  "'N/A'): " +
                  bad + "\n" +
                  "khbench: 2 unreadable part-list records skipped; their parts were not checked\n");
    EXPECT_FALSE(fs::exists(m_root + "/outbox"));
}

// The part list shipped with khbench on an installation that has every image: nothing is
// missing and no record is unreadable.
TEST_F(SFL_CLI, ShippedPartListExitsZeroWhenNothingIsMissing) {
    fs::copy(std::string(KHBENCH_DATA_DIR) + "/pgm_db/pgm_parts.txt", m_root + "/data/pgm_db/pgm_parts.txt");
    RUN run = khbench("sfl-check --dry-run");
    // The fresh installation has no images in helper_sofs, so the first dry run reports images as
    // missing.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "khbench: SFL images are missing; nothing generated and no notification mail sent "
                       "(--dry-run)\n");
    // Every image the report names goes into the programmer's folder.
    std::istringstream report(run.out);
    size_t images = 0;
    for (std::string line; std::getline(report, line);) {
        if (line.rfind("   sfl_", 0) == 0) {
            // A report line looks like "   sfl_km06qc20.sof (KM06QC20F484C8 )". The name runs from
            // column 3 to the next space, giving sfl_km06qc20.sof, and a file of that name is made
            // in helper_sofs.
            std::ofstream(m_root + "/common/helper_sofs/" + line.substr(3, line.find(' ', 3) - 3)) << "image";
            ++images;
        }
    }
    // More than 10 images must be named, so a report naming few or none cannot let the second run
    // pass.
    EXPECT_GT(images, 10u) << run.out;
    run = khbench("sfl-check");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(
        run.out.find("No SFL image is missing using old flow\n\nNo SFL image is missing using new flow\n\n"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(m_root + "/outbox"));
}

// The check reports without generating or mailing, with no design suite anywhere on PATH.
TEST_F(SFL_CLI, DryRunReportsWithoutTheSuiteAndWithoutMail) {
    write_parts("VV5GXB7N2F40C2 VV5GXB7 F40 VELMORV 1517 3 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x02A156B5\n");
    // suite_on_path is false, so the run must work without the design suite. The net folder
    // staying empty shows that nothing was generated.
    const RUN run = khbench("sfl-check --dry-run", false);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("   sfl_enhanced_41_02a156b5.sof (VV5GXB7N2F40C2)\n\n"
                           "No SFL image generated: the check only reports\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "khbench: SFL images are missing; nothing generated and no notification mail sent "
                       "(--dry-run)\n");
    EXPECT_TRUE(fs::is_empty(m_root + "/net"));
    EXPECT_FALSE(fs::exists(m_root + "/outbox"));
}

// Without the suite on PATH khbench finds its own, as the bench commands do; the network folder is
// made when missing; the mail can be kept back or written elsewhere.
TEST_F(SFL_CLI, GenerationFindsTheSuiteAndMakesTheNetworkFolder) {
    write_parts("VV5GXB7N2F40C2 VV5GXB7 F40 VELMORV 1517 3 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x02A156B5\n");
    // Removing net checks that generation makes the folder again. --no-mail keeps status 1 for the
    // missing image while writing no outbox.
    fs::remove_all(m_root + "/net");
    RUN run = khbench("sfl-check --no-mail", false);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("      Successfully auto-gen sfl_enhanced_41_02a156b5.sof\n"), std::string::npos)
        << run.out;
    EXPECT_TRUE(fs::exists(m_root + "/net/sfl_enhanced_41_02a156b5/sfl_enhanced_41_02a156b5.sof"));
    EXPECT_EQ(run.err, "khbench: SFL images are missing; no notification mail sent (--no-mail)\n");
    EXPECT_FALSE(fs::exists(m_root + "/outbox"));

    // --outbox sends the mail to a folder other than KHBENCH_MAIL_OUTBOX_DIR, and that folder must
    // exist afterwards.
    run = khbench("sfl-check --outbox " + m_root + "/mail", false);
    EXPECT_EQ(run.status, 1);
    ASSERT_TRUE(fs::is_directory(m_root + "/mail")) << run.err;
    EXPECT_EQ(run.err, "khbench: SFL images are missing; notification mail written to " +
                           fs::directory_iterator(m_root + "/mail")->path().string() + "\n");

    fs::remove_all(m_root + "/net");
    // sfl-gen of one part exits 0 once the image is made, unlike sfl-check, which exits 1 because
    // images were missing.
    run = khbench("sfl-gen VV5GXB7N2F40C2", false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::exists(m_root + "/net/sfl_enhanced_41_02a156b5/sfl_enhanced_41_02a156b5.sof"));
}

// A network folder that cannot be made is one clear error in the report.
TEST_F(SFL_CLI, NetworkFolderThatCannotBeMadeIsOneError) {
    write_parts("VV5GXB7N2F40C2 VV5GXB7 F40 VELMORV 1517 3 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x02A156B5\n"
                "QV5GXA5N1F35C2 QV5GXA5 F35 QUENDAV 1152 3 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x02B126B5\n");
    fs::remove_all(m_root + "/net");
    // A regular file sits where net should be. The report must say it is not a folder, and
    // standard error must not show a mkdir error.
    std::ofstream(m_root + "/net") << "a file, not a folder";
    const RUN run = khbench("sfl-check --no-mail");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(
        run.out.find("Auto generate SFL image(s):\n\n      Fail to auto-gen SFL image(s) because the SFL "
                     "network folder " +
                     m_root + "/net/ (setting sfl_network_dir) is not a folder\n"),
        std::string::npos)
        << run.out;
    EXPECT_EQ(run.err.find("mkdir"), std::string::npos) << run.err;
}

// A part list that is missing, a folder, or holds a line no part list has is refused before
// anything is scanned, generated or mailed.
TEST_F(SFL_CLI, UnreadablePartListIsAClearError) {
    // Each case starts with no part list at all; make then sets it up as nothing, a folder, or a
    // list whose second line is 1048577 bytes, one more than the limit in the message.
    const std::string list = m_root + "/data/pgm_db/pgm_parts.txt";
    const struct {
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {[] {}, list + ": cannot be read: No such file or directory"},
        {[&list] { fs::create_directory(list); }, list + ": a folder, not a file"},
        {[&] { write_parts("// parts\n" + std::string((1 << 20) + 1, 'X') + "\n"); },
         list + ":2: line longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        fs::remove_all(list);
        c.make();
        const RUN run = khbench("sfl-check");
        // Status 4 with nothing on standard output and no outbox shows the list was refused before
        // any scan, generation or mail.
        EXPECT_EQ(run.status, 4) << c.error;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "khbench: the part list " + c.error + "\n");
        EXPECT_FALSE(fs::exists(m_root + "/outbox"));
    }
}

TEST_F(SFL_CLI, BrokenDeviceDataIsAClearError) {
    // Appended after the shipped lines, this part names a device NODEV that is not listed before
    // it. So reading the device data fails for both commands.
    std::ofstream(m_root + "/data/pgm_db/devices/device_data.txt", std::ios::app)
        << "part X NODEV F1 1 1 C -\n";
    write_parts("// nothing\n");
    for (const char* command : {"sfl-check", "sfl-gen VV5GXB7N2F40C2"}) {
        const RUN run = khbench(command);
        EXPECT_EQ(run.status, 4) << command;
        EXPECT_NE(run.err.find("khbench: the device data cannot be used: " + m_root +
                               "/data/pgm_db/devices/device_data.txt:"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(": unknown device 'NODEV' (devices must be listed before their parts)\n"),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(SFL_CLI, UnknownPartOnManualGeneration) {
    // The single quotes keep the semicolon inside the argument, so the whole string is one part
    // name. It is refused as unknown and nothing is generated in net.
    const RUN run = khbench("sfl-gen 'VV5GXB7N2F40C2;id'");
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "      Invalid DUT name\n");
    EXPECT_EQ(run.err, "khbench: unknown part 'VV5GXB7N2F40C2;id': the device data " + m_root +
                           "/data/pgm_db/devices/device_data.txt does not list it\n");
    EXPECT_TRUE(fs::is_empty(m_root + "/net"));
}

#ifdef KHBENCH_SUITE_BIN_DIR
// Built only when the suite's folder is known. The part name is given in lowercase and still maps
// to the same image as the upper-case name below.
TEST_F(SFL_CLI, ManualGenerationProducesAnImage) {
    const RUN run = khbench("sfl-gen qv5gxa5n1f35c2");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::exists(m_root + "/net/sfl_enhanced_31_02b126b5/sfl_enhanced_31_02b126b5.sof"));
    EXPECT_NE(run.out.find("      Successfully auto-gen sfl_enhanced_31_02b126b5.sof\n"), std::string::npos);

    // Without sfl.tcl in the private installation the source file cannot be generated, and sfl-gen
    // exits 1.
    fs::remove(m_root + "/data/pgm_db/sfl.tcl");
    const RUN failed = khbench("sfl-gen QV5GXA5N1F35C2");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out,
              "      Fail to auto-gen sfl_enhanced_31_02b126b5.sof because fail to generate source file\n");
}
#endif

} // namespace
