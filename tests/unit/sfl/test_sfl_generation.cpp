// SFL project generation: the keyword substitution with its marker rules, the
// manual and automatic differences, every outcome text, and the safe handling
// of the project folder (only known parts, only below the network folder).
#include "sfl_fixture.h"
#include "test_support.h"

#include "pgmd_sfl_images_checker.h"

#include <unistd.h>

namespace {

const std::string k_project_name = "sfl_enhanced_41_02a156b5";
const std::string k_image = k_project_name + ".sof";

// Each test calls generate against the folders held by the fixture members m_net (ending in a
// slash), m_data (holding pgm_db with the templates) and m_root.
class SFL_GENERATION : public SFL_FIXTURE {
protected:
    // Gathers every channel through which generate_sfl_image reports, so one test can compare the
    // returned flag, the three out-parameters, the captured standard output and any internal error
    // together.
    struct OUTCOME {
        bool result = false;
        std::string message; // through the out-pointer
        std::string printed; // standard output
        std::string image;   // image name out
        DWORD family = 0;    // family out
        std::string error;   // internal error ("" when none)
    };
    // Runs one generation on a fresh checker with standard output captured. internal_error_of runs
    // the call and returns the internal error text, which is empty when none occurs; MarkerRules
    // relies on that. The capture is ended after internal_error_of returns, so output printed
    // before an internal error is still collected.
    OUTCOME generate(const std::string& part, bool auto_gen) {
        OUTCOME o;
        PGMD_SFL_IMAGES_CHECKER checker;
        testing::internal::CaptureStdout();
        o.error = internal_error_of(
            [&] { o.result = checker.generate_sfl_image(part, auto_gen, &o.family, &o.image, &o.message); });
        o.printed = testing::internal::GetCapturedStdout();
        return o;
    }
    // m_net ends with a slash, so the project folder is the network folder followed directly by
    // the project name, without a separator.
    std::string project() const { return m_net + k_project_name; }
    // Every generation failure has this shape: six spaces, the image name, the reason and one
    // newline. Expected texts are built with it so the prefix is spelled once.
    std::string fail(const std::string& reason) const {
        return "      Fail to auto-gen " + k_image + " because " + reason + "\n";
    }
};

// Manual generation (auto_gen false) with a lowercase part. The device name is written upper case
// into the files, and the family and image out-pointers are filled.
TEST_F(SFL_GENERATION, ManualGenerationFillsEveryKeyword) {
    const OUTCOME o = generate("vv5gxb7n2f40c2", false);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.image, k_image);
    EXPECT_EQ(o.family, DEV_FAMILY_VELMOR_V);
    const std::string success = "      Successfully auto-gen " + k_image + "\n      " + project() + "/" +
                                k_image +
                                " already exists, engineer please copy it to database\n"
                                "      Please check PN and SJ drive\n"
                                "      This is engineer responsiblity to double check the project setting\n";
    EXPECT_EQ(o.message, success);
    // The printed text is the test driver's line followed by exactly the message, so the message
    // is printed once and nothing else reaches standard output.
    EXPECT_EQ(o.printed, "driver ran for " + k_project_name + "\n" + success);
    // The last line keeps &SFL_AUTO_DEVICE_NAME as written because it has no closing ampersand,
    // the rule MarkerRules also checks. The doubled newline at the end matches MarkerRules, where
    // a one-line template gains one more newline.
    EXPECT_EQ(read(project() + "/" + k_project_name + ".tcl"),
              "project " + k_project_name +
                  " device VV5GXB7N2F40C2 family \"Velmor V\"\n"
                  "width 1 quad 1 fake VELMORV\n"
                  "io \"2.5 V\" scheme \"ACTIVE SERIAL X1\"\n"
                  "ini [] adv [;ASM_ENABLE_ADVANCED_DEVICES=ON]\n"
                  "open only &SFL_AUTO_DEVICE_NAME\n\n");
    EXPECT_EQ(read(project() + "/" + k_project_name + ".v"),
              "module " + k_project_name + "; // VV5GXB7N2F40C2\n\n");
    // Only the name assignment is looked for in the driver script, so the rest of that template
    // can change without touching this test.
    EXPECT_NE(read(project() + "/" + k_project_name + ".pl").find("my $name = \"" + k_project_name + "\";"),
              std::string::npos);
}

// Automatic generation for a part of another family. The project name is derived from this part,
// and that family's width, quad, fake family, io standard, scheme and ini values reach the tcl
// file in place of the ones seen for VV5GXB7N2F40C2.
TEST_F(SFL_GENERATION, FamilySettingsReachTheProject) {
    const OUTCOME o = generate("P10M08N2U169C8", true);
    EXPECT_TRUE(o.result) << o.printed;
    const std::string tcl = read(m_net + "sfl_enhanced_71_031050dd/sfl_enhanced_71_031050dd.tcl");
    EXPECT_NE(tcl.find("width 1 quad 0 fake PELL10FPGA\n"), std::string::npos);
    EXPECT_NE(tcl.find("io \"3.3-V LVTTL\" scheme \"ACTIVE SERIAL\"\n"), std::string::npos);
    EXPECT_NE(tcl.find("ini [ ENABLE_PELL10_ACTIVE_SERIAL=ON] adv []\n"), std::string::npos);
}

// This environment value makes the test driver leave the image under output/. The success message
// then names that path, so an image found there counts as generated.
TEST_F(SFL_GENERATION, ImageInOutputFolderCounts) {
    setenv("SFL_TEST_DRIVER", "output", 1);
    const OUTCOME o = generate("VV5GXB7N2F40C2", false);
    EXPECT_TRUE(o.result);
    EXPECT_NE(o.message.find("      " + project() + "/output/" + k_image + " already exists"),
              std::string::npos);
}

// Each case arranges one failure before a generation. Afterwards the environment variable, both
// templates and the network folder are put back, so the next case starts from a working setup
// whatever the previous one changed.
TEST_F(SFL_GENERATION, FailureOutcomes) {
    struct CASE {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    // The driver failure reason quotes the command: perl with the single-quoted path of the
    // project's .pl script.
    const std::string perl = "perl '" + project() + "/" + k_project_name + ".pl'";
    const CASE cases[] = {
        {"driver fails", [] { setenv("SFL_TEST_DRIVER", "fail", 1); }, fail("fail to perl the " + perl)},
        {"no image", [] { setenv("SFL_TEST_DRIVER", "none", 1); }, fail("of compilation error")},
        {"template missing", [this] { std::filesystem::remove(m_data + "/pgm_db/sfl.v"); },
         fail("fail to generate source file")},
        {"template empty", [this] { write(m_data + "/pgm_db/sfl.v", ""); },
         fail("fail to generate source file")},
        {"template of blank lines", [this] { write(m_data + "/pgm_db/sfl_win.pl", "\n \t\n"); },
         fail("fail to generate source file")},
        {"network folder in place of a file",
         [this] {
             // The folder is replaced by a plain file at the same path without its trailing slash,
             // so the sfl_network_dir setting names something that is not a folder.
             std::filesystem::remove_all(m_net);
             write(m_net.substr(0, m_net.size() - 1), "a file");
         },
         fail("the SFL network folder " + m_net + " (setting sfl_network_dir) is not a folder")},
    };
    // Every case expects the same text as the message and somewhere in the printed output.
    for (const auto& c : cases) {
        c.arrange();
        const OUTCOME o = generate("VV5GXB7N2F40C2", false);
        EXPECT_FALSE(o.result) << c.name;
        EXPECT_EQ(o.message, c.message) << c.name;
        EXPECT_NE(o.printed.find(c.message), std::string::npos) << c.name;
        // The restoration runs after every case, so rewriting a template the case did not change
        // is harmless.
        unsetenv("SFL_TEST_DRIVER");
        write(m_data + "/pgm_db/sfl.v", k_test_v_template);
        write(m_data + "/pgm_db/sfl_win.pl", k_test_driver_template);
        // The file that took the network folder's place must go first, because create_directories
        // cannot make a folder over an existing file.
        if (std::filesystem::is_regular_file(m_net.substr(0, m_net.size() - 1))) {
            std::filesystem::remove(m_net.substr(0, m_net.size() - 1));
        }
        std::filesystem::create_directories(m_net);
    }
}

// The network folder is made when it is missing (with the folders above it).
TEST_F(SFL_GENERATION, MissingNetworkFolderIsMade) {
    std::filesystem::remove_all(m_net);
    // m_net is reassigned as well as the setting, so project() points into the new folder. Neither
    // the folder nor its parent exists below m_root.
    m_net = m_root + "/new/net/";
    site_setting_override("sfl_network_dir", m_net);
    const OUTCOME o = generate("VV5GXB7N2F40C2", false);
    EXPECT_TRUE(o.result) << o.printed;
    EXPECT_TRUE(exists(project() + "/" + k_image));
}

// A network folder that cannot be written is named before anything is removed.
TEST_F(SFL_GENERATION, NetworkFolderThatCannotBeWrittenIsNamed) {
    // Permission bits do not stop root from writing, so the expected failure could not occur under
    // root.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into any folder";
    }
    // Read and execute only: the folder can be listed but not written. The generator's write check
    // must therefore fail with the system's error text.
    std::filesystem::permissions(m_net,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const OUTCOME o = generate("VV5GXB7N2F40C2", false);
    // Write access is given back right after the call and before the expectations, so the folder
    // can still be removed afterwards.
    std::filesystem::permissions(m_net, std::filesystem::perms::owner_all);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.message, fail("the SFL network folder " + m_net +
                              " (setting sfl_network_dir) cannot be written: Permission denied"));
}

// The removal of the earlier project and the making of the new one are checked: an earlier project
// (with its image) that is still there, or a folder that was not made, ends the generation before
// anything passes for a generated image. Commands of the same names first on PATH fail as told.
TEST_F(SFL_GENERATION, FailedRemovalOrCreationEndsTheGeneration) {
    // Scripts in this folder take the place of rm and mkdir because it is put first on PATH. The
    // previous PATH, or a default when PATH is unset, is restored at the end.
    const std::string bin = m_root + "/bin";
    std::filesystem::create_directories(bin);
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    struct CASE {
        const char* command; // replaced by a script that fails
        const char* script;  // what it does first
        std::string message;
    };
    // The fake rm only exits 1, so the earlier project stays. The fake mkdir really makes the
    // folder with /bin/mkdir and then exits 1, so only the exit status can tell the generator that
    // it failed.
    const CASE cases[] = {
        {"rm", "", fail("fail to remove the earlier project " + project())},
        {"mkdir", "/bin/mkdir \"$1\"\n", fail("fail to mkdir " + project())},
    };
    for (const CASE& c : cases) {
        // Each case starts with an earlier project that holds an image. A generator that ignored
        // the failed command would find that image and report success.
        std::filesystem::create_directories(project());
        write(project() + "/" + k_image, "the earlier image");
        const std::string fake = bin + "/" + c.command;
        write(fake, std::string("#!/bin/sh\n") + c.script + "exit 1\n");
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        const OUTCOME o = generate("VV5GXB7N2F40C2", false);
        std::filesystem::remove(fake);
        EXPECT_FALSE(o.result) << c.command;
        EXPECT_EQ(o.message, c.message) << c.command;
        // No driver line is printed, so the generation stopped before the perl step.
        EXPECT_EQ(o.printed.find("driver ran"), std::string::npos) << c.command;
        std::filesystem::remove_all(project());
    }
    setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(SFL_GENERATION, TemplateFailureStopsBeforeTheLaterFiles) {
    std::filesystem::remove(m_data + "/pgm_db/sfl.v");
    EXPECT_FALSE(generate("VV5GXB7N2F40C2", false).result);
    EXPECT_TRUE(exists(project() + "/" + k_project_name + ".tcl"));
    EXPECT_FALSE(exists(project() + "/" + k_project_name + ".pl"));
}

// A part name carrying a shell command is rejected as an invalid DUT name before any command runs:
// the sentinel is not created and the network folder stays empty. In automatic mode an unknown
// part instead raises an internal error whose text is the failed condition.
TEST_F(SFL_GENERATION, UnknownPartsNeverReachTheShell) {
    const std::string sentinel = m_root + "/sentinel";
    const OUTCOME o = generate("VV5GXB7N2F40C2; touch '" + sentinel + "'", false);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.message, "      Invalid DUT name\n");
    EXPECT_EQ(o.printed, "      Invalid DUT name\n");
    EXPECT_FALSE(exists(sentinel));
    EXPECT_TRUE(std::filesystem::is_empty(m_net));
    EXPECT_EQ(generate("NOPART", true).error, "!auto_gen || dstr_is_valid_dev_part_enum(part_enum)");
}

// Regeneration removes the whole earlier project folder, including files the generator never made.
// Other entries of the network folder are kept as they were.
TEST_F(SFL_GENERATION, RegenerationReplacesOnlyTheProjectFolder) {
    std::filesystem::create_directories(project());
    write(project() + "/stale.txt", "old");
    write(m_net + "neighbour.txt", "kept");
    EXPECT_TRUE(generate("VV5GXB7N2F40C2", false).result);
    EXPECT_FALSE(exists(project() + "/stale.txt"));
    EXPECT_EQ(read(m_net + "neighbour.txt"), "kept");
}

// A relative folder, the root folder and a path climbing out with .. are each refused, with the
// setting quoted in the message. The project of the same name in the folder the .. path reaches
// keeps its file.
TEST_F(SFL_GENERATION, UnsafeNetworkFolderIsRefused) {
    const std::string outside = m_root + "/outside";
    std::filesystem::create_directories(outside + "/" + k_project_name);
    write(outside + "/" + k_project_name + "/keep.txt", "kept");
    for (const std::string& folder :
         {std::string("relative/net/"), std::string("/"), m_root + "/net/../outside/"}) {
        site_setting_override("sfl_network_dir", folder);
        const OUTCOME o = generate("VV5GXB7N2F40C2", false);
        EXPECT_FALSE(o.result) << folder;
        EXPECT_EQ(o.message, fail("the SFL network folder setting is not a safe absolute folder: " + folder))
            << folder;
    }
    EXPECT_EQ(read(outside + "/" + k_project_name + "/keep.txt"), "kept");
}

// A family without project settings still reports the image name through the out-pointer before
// the failure.
TEST_F(SFL_GENERATION, FamilyWithoutSettingsFailsWithAMessage) {
    const OUTCOME o = generate("OR21X2N2F27C3", false);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.image, "sfl_enhanced_80_030015dd.sof");
    EXPECT_EQ(o.message, "      Fail to auto-gen sfl_enhanced_80_030015dd.sof because family Orla 10 has no "
                         "SFL project settings\n");
}

// With every out-pointer null the call still returns false and prints the message.
TEST_F(SFL_GENERATION, NullOutPointersStillPrint) {
    PGMD_SFL_IMAGES_CHECKER checker;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(checker.generate_sfl_image("NOPART", false, nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "      Invalid DUT name\n");
}

// Each line becomes the whole sfl.v. A keyword is a name between &SFL_AUTO_ and a closing
// ampersand. Adjacent markers are replaced one after another: quad 1 and width 1 give "11". An
// empty value such as INI_VAR leaves nothing, while a marker without a closer and lone ampersands
// stay. A lowercase or empty name is an internal error with the text "found".
TEST_F(SFL_GENERATION, MarkerRules) {
    struct CASE {
        std::string line;
        std::string expected;
        std::string error;
    };
    const CASE cases[] = {
        {"a &SFL_AUTO_QUAD&&SFL_AUTO_NCSO_WIDTH& b &SFL_AUTO_FAKE_FAMILY&", "a 11 b VELMORV", ""},
        {"x &SFL_AUTO_INI_VAR&y", "x y", ""},
        {"no closer &SFL_AUTO_QUAD", "no closer &SFL_AUTO_QUAD", ""},
        {"a && b & &SFL_AUTO_QUAD& c", "a && b & 1 c", ""},
        {"&SFL_AUTO_quad&", "", "found"},
        {"&SFL_AUTO_&", "", "found"},
    };
    for (const auto& c : cases) {
        write(m_data + "/pgm_db/sfl.v", c.line + "\n");
        const OUTCOME o = generate("VV5GXB7N2F40C2", true);
        EXPECT_EQ(o.error, c.error) << c.line;
        if (c.error.empty()) {
            EXPECT_EQ(read(project() + "/" + k_project_name + ".v"), c.expected + "\n\n") << c.line;
        }
    }
}

} // namespace
