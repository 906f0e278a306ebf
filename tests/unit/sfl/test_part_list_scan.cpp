// The part-list scan: progress dots, which records are checked, old-flow and
// new-flow image names and report lines, the package-rank rule for parts that
// share a die, records that end at their line, unreadable records, IDCODEs
// compared as numbers, the mail, and the report of the generation step.
#include "sfl_fixture.h"
#include "test_support.h"

#include "pgmd_sfl_images_checker.h"

namespace {

const std::string k_banner_head = "Checking the input file and SFL destination folder ...\n";
const std::string k_no_old = "No SFL image is missing using old flow\n\n";
const std::string k_no_new = "No SFL image is missing using new flow\n\n";
const std::string k_gxb7_image = "sfl_enhanced_41_02a156b5.sof";

class PART_LIST_SCAN : public SFL_FIXTURE {
protected:
    // Runs the scan; returns its result and keeps what it printed.
    bool scan(bool generate = true, bool mail = true) {
        PGMD_SFL_IMAGES_CHECKER checker;
        checker.set_generation(generate);
        checker.set_mail(mail);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool missing = false;
        m_error = internal_error_of([&] { missing = checker.check_sfl_images(); });
        m_out = testing::internal::GetCapturedStdout();
        m_err = testing::internal::GetCapturedStderr();
        m_unreadable = checker.unreadable_record_count();
        return missing;
    }
    // What the scan printed between its dots and its report.
    std::string dots() const {
        const size_t start = m_out.find("Analyzing pgm_parts.txt ...\n\n") + 29;
        return m_out.substr(start, m_out.find("\n\nFinished checking") - start);
    }
    std::string report() const {
        const std::string finished = "Finished checking the pgm_parts.txt\n\n";
        return m_out.substr(m_out.find(finished) + finished.size());
    }

    std::string part_list() const { return m_data + "/pgm_db/pgm_parts.txt"; }

    std::string m_out;      // standard output of the last scan
    std::string m_err;      // standard error of the last scan
    std::string m_error;    // internal error of the last scan ("" when none)
    DWORD m_unreadable = 0; // unreadable records of the last scan
};

TEST_F(PART_LIST_SCAN, CommentsOnlyPrintNoDotsAndSendNoMail) {
    write_parts("// part list\n/ another comment with 0x12345678 words\n//\n");
    EXPECT_FALSE(scan());
    EXPECT_EQ(m_out, k_banner_head + "   Input file: " + m_data + "/pgm_db/pgm_parts.txt\n" +
                         "   SFL folder: " + m_common + "/helper_sofs/\n\n" +
                         "Analyzing pgm_parts.txt ...\n\n" + "\n\nFinished checking the pgm_parts.txt\n\n" +
                         k_no_old + k_no_new);
    EXPECT_TRUE(outbox_files().empty());
}

TEST_F(PART_LIST_SCAN, DotsComeInGroupsOfFiveAndRowsOfFifty) {
    std::string seven;
    for (int i = 0; i < 7; ++i) {
        seven += record("BR1C5T144C7", "BRISK", 1, 0, 1, "0x031501DD");
    }
    write_parts(seven);
    EXPECT_FALSE(scan());
    EXPECT_EQ(dots(), "   ..... ..");

    std::string many;
    for (int i = 0; i < 52; ++i) {
        many += record("BR1C5T144C7", "BRISK", 1, 0, 1, "0x031501DD");
    }
    write_parts(many);
    scan();
    EXPECT_EQ(dots(), "   ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... \n   ..");
}

TEST_F(PART_LIST_SCAN, SkipsRecordsThatAreNotChecked) {
    add_helper_image(k_gxb7_image);
    write_parts(
        record("VV5GXA5N2F35C2", "VELMORV", 3, 0, 0) + // no IDCODE, line ends at field 16
        "VV5GXB7N2F40C2 dev pkg VELMORV 100 3 2 C 1.1V 0 8 4096 1000 JAM 0 0 0x02A156B5\n" +
        record("VV5GXC1N2F40C2", "VELMORV", 0, 0, 1, "0x02A186B5") +  // package rank 0
        record("VV5GXC1N2F40C2", "VELMORV", 3, 6, 1, "0x02A186B5") +  // flag bit 2
        record("VV5GXB7N2F27C2", "VELMORV", 3, 0, 1, "0x02A156B5") +  // no programmer package
        record("NOPART", "VELMORV", 3, 0, 1, "0x02A156B5") +          // unknown part
        record("BR1C5T144C7", "BRISK", 3, 0, 1, "0x031501DD") +       // skipped family
        record("VV5GXC1N2F40C2", "NOFAMILY", 3, 0, 1, "0x02A186B5") + // unknown family
        record("VV5GXB7N2F35C2", "VELMORV", 3, 5, 1, "0x02A156B5"));  // flag bits 1 and 4: checked, present
    EXPECT_FALSE(scan()) << m_out;
    EXPECT_EQ(m_error, "");
    EXPECT_EQ(dots(), "   ..... ....");
    EXPECT_EQ(report(), k_no_old + k_no_new);
}

// A record ends at its line end. A short record of a skipped family needs no IDCODE; a short
// new-flow record is reported and skipped; the records after both are checked.
TEST_F(PART_LIST_SCAN, AShortRecordEndsAtItsLine) {
    write_parts(record("BR1C5T144C7", "BRISK", 1, 0, 1) +
                record("VV5GXC1N2F40C2", "VELMORV", 3, 0, 1, "0x02A186B5") +
                record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1) +
                record("VV5GXC3N2F40C2", "VELMORV", 3, 0, 1, "0x02A196B5"));
    setenv("SFL_TEST_DRIVER", "none", 1);
    EXPECT_TRUE(scan());
    EXPECT_EQ(dots(), "   ....");
    EXPECT_NE(report().find("   sfl_enhanced_44_02a186b5.sof (VV5GXC1N2F40C2)\n"), std::string::npos)
        << m_out;
    EXPECT_NE(report().find("   sfl_enhanced_45_02a196b5.sof (VV5GXC3N2F40C2)\n"), std::string::npos)
        << m_out;
    EXPECT_EQ(report().find("VV5GXB7"), std::string::npos);
    const std::string short_record = record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1);
    EXPECT_EQ(m_err, part_list() + ":3: unreadable record skipped (field 17, the IDCODE, is missing): " +
                         short_record.substr(0, short_record.size() - 1) + "\n");
    EXPECT_EQ(m_unreadable, 1u);
}

// Field 17 is read as an IDCODE only where the new flow names an image after it: an old-flow part
// or a part of a skipped family may hold other text there and is still checked.
TEST_F(PART_LIST_SCAN, Field17IsAnIdcodeOnlyForTheNewFlow) {
    const std::string new_flow = record("VV5GXC1N2F40C2", "VELMORV", 3, 0, 1, "/");
    write_parts(record("KM06QC20F484C8", "QUENDAII", 3, 0, 1, "/") +
                record("BR1C5T144C7", "BRISK", 1, 0, 1, "n/a") + new_flow);
    setenv("SFL_TEST_DRIVER", "none", 1);
    EXPECT_TRUE(scan());
    EXPECT_NE(report().find("SFL image(s) that is missing using old flow:\n\n"
                            "   sfl_km06qc20.sof (KM06QC20F484C8 )\n"
                            "   sfl_enhanced_km06qc20.sof (KM06QC20F484C8)\n"),
              std::string::npos)
        << m_out;
    EXPECT_EQ(m_err,
              part_list() +
                  ":3: unreadable record skipped (field 17 is not an IDCODE (0x and hexadecimal digits, at "
                  "most 32 bits): '/'): " +
                  new_flow);
    EXPECT_EQ(m_unreadable, 1u);
}

TEST_F(PART_LIST_SCAN, PartsSharingADieGiveOneEntryNamingTheHighestRank) {
    setenv("SFL_TEST_DRIVER", "none", 1);
    write_parts(record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1, "0x02A156B5") +
                record("VV5GXB7N2F35C2", "VELMORV", 5, 0, 1, "0x02A156B5") +
                record("VV5GTB7N2F40C2", "VELMORV", 5, 0, 1, "0x02A156B5") + // tie: the earlier part stays
                record("P10M08N2U169C8", "PELL10", 2, 0, 1, "0x031050DD"));
    EXPECT_TRUE(scan());
    const std::string expected_list = "SFL image(s) that is missing using new flow:\n\n"
                                      "   sfl_enhanced_41_02a156b5.sof (VV5GXB7N2F35C2)\n"
                                      "   sfl_enhanced_71_031050dd.sof (P10M08N2U169C8)\n\n";
    EXPECT_EQ(report().substr(0, k_no_old.size() + expected_list.size()), k_no_old + expected_list);
}

TEST_F(PART_LIST_SCAN, OldFlowNamesAndPrefixRule) {
    add_helper_image("sfl_enhanced_km06qc20.sof");
    write_parts(record("KM06QC20F484C8", "QUENDAII", 3, 0, 1, "0x030706DD") +
                record("XR06QC20F484I8", "QUENDAII", 3, 0, 1, "0x030706DD"));
    EXPECT_TRUE(scan());
    EXPECT_EQ(report(), "SFL image(s) that is missing using old flow:\n\n"
                        "   sfl_km06qc20.sof (KM06QC20F484C8 )\n\n" +
                            k_no_new);

    std::filesystem::remove(m_common + "/helper_sofs/sfl_enhanced_km06qc20.sof");
    EXPECT_TRUE(scan());
    EXPECT_EQ(report(), "SFL image(s) that is missing using old flow:\n\n"
                        "   sfl_km06qc20.sof (KM06QC20F484C8 )\n"
                        "   sfl_enhanced_km06qc20.sof (KM06QC20F484C8)\n\n" +
                            k_no_new);

    site_setting_override("part_number_prefix", "QQ");
    EXPECT_FALSE(scan());
}

TEST_F(PART_LIST_SCAN, OldFlowOnlyMailsButGeneratesNothing) {
    write_parts(record("KM06QC20F484C8", "QUENDAII", 3, 0, 1, "0x030706DD"));
    EXPECT_TRUE(scan());
    EXPECT_EQ(m_out.find("Auto generate"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(m_net));
    const auto mails = outbox_files();
    ASSERT_EQ(mails.size(), 1u);
    const std::string mail = read(mails[0]);
    EXPECT_NE(
        mail.find(
            "\nTo: programmer-team@localhost, device-data@localhost, sfl-owner@localhost, lab@localhost, "
            "pgm-db-admin@localhost\n"),
        std::string::npos);
    EXPECT_NE(mail.find("\nSubject: SFL Images Checker notification\n"), std::string::npos);
    EXPECT_EQ(mail.substr(mail.find("\n\n") + 2), report());
}

TEST_F(PART_LIST_SCAN, GeneratesMissingImagesAndMailsTheWholeReport) {
    write_parts(record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1, "0x02A156B5") +
                record("OR21X2N2F27C3", "ORLA10", 3, 0, 1, "0x030015DD"));
    EXPECT_TRUE(scan());
    EXPECT_EQ(m_error, "");
    const std::string project = m_net + "sfl_enhanced_41_02a156b5";
    const std::string generation =
        "Auto generate SFL image(s):\n\n"
        "   Generating SFL for part VV5GXB7N2F40C2\n"
        "driver ran for sfl_enhanced_41_02a156b5\n"
        "      Successfully auto-gen sfl_enhanced_41_02a156b5.sof\n"
        "      " +
        project +
        "/sfl_enhanced_41_02a156b5.sof already exists, engineer please copy it to database\n"
        "      Please check PN and SJ drive\n"
        "      This is engineer responsiblity to double check the project setting\n\n"
        "   Generating SFL for part OR21X2N2F27C3\n"
        "      Fail to auto-gen sfl_enhanced_80_030015dd.sof because family Orla 10 has no SFL project "
        "settings\n\n";
    EXPECT_EQ(report().substr(report().find("Auto generate")), generation);
    // An automatic run leaves the advanced-device marker empty.
    EXPECT_NE(read(project + "/sfl_enhanced_41_02a156b5.tcl").find("ini [] adv []\n"), std::string::npos);
    const auto mails = outbox_files();
    ASSERT_EQ(mails.size(), 1u);
    const std::string mail = read(mails[0]);
    std::string expected_body = report();
    expected_body.erase(expected_body.find("driver ran for"),
                        std::string("driver ran for sfl_enhanced_41_02a156b5\n").size());
    EXPECT_EQ(mail.substr(mail.find("\n\n") + 2), expected_body + "\n");
}

// Generation and mail can be turned off: the report is the same up to the generation step.
TEST_F(PART_LIST_SCAN, ReportOnlyAndNoMail) {
    write_parts(record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1, "0x02A156B5") +
                record("KM06QC20F484C8", "QUENDAII", 3, 0, 1, "0x030706DD"));
    EXPECT_TRUE(scan(false, false));
    EXPECT_EQ(report().substr(report().find("SFL image(s) that is missing using new flow")),
              "SFL image(s) that is missing using new flow:\n\n"
              "   sfl_enhanced_41_02a156b5.sof (VV5GXB7N2F40C2)\n\n"
              "No SFL image generated: the check only reports\n\n");
    EXPECT_TRUE(std::filesystem::is_empty(m_net));
    EXPECT_TRUE(outbox_files().empty());

    EXPECT_TRUE(scan(true, false));
    EXPECT_NE(report().find("      Successfully auto-gen sfl_enhanced_41_02a156b5.sof\n"), std::string::npos);
    EXPECT_TRUE(outbox_files().empty());
}

// A network folder that cannot be made is reported once for all missing images, and nothing is
// generated; the report is still mailed.
TEST_F(PART_LIST_SCAN, NetworkFolderThatCannotBeMadeIsReportedOnce) {
    const std::string blocked = m_root + "/blocked";
    write(blocked, "a file");
    site_setting_override("sfl_network_dir", blocked + "/net/");
    write_parts(record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1, "0x02A156B5") +
                record("P10M08N2U169C8", "PELL10", 2, 0, 1, "0x031050DD"));
    EXPECT_TRUE(scan());
    EXPECT_EQ(
        report().substr(report().find("Auto generate")),
        "Auto generate SFL image(s):\n\n      Fail to auto-gen SFL image(s) because the SFL network folder " +
            blocked + "/net/ (setting sfl_network_dir) cannot be created: Not a directory\n\n");
    EXPECT_EQ(m_out.find("driver ran"), std::string::npos);
    EXPECT_EQ(outbox_files().size(), 1u);
}

TEST_F(PART_LIST_SCAN, ExistingProjectImageIsNotRegenerated) {
    const std::string project = m_net + "sfl_enhanced_41_02a156b5";
    struct CASE {
        std::string image;
    };
    const CASE cases[] = {{project + "/output/" + k_gxb7_image}, {project + "/" + k_gxb7_image}};
    write_parts(record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1, "0x02A156B5"));
    for (const auto& c : cases) {
        std::filesystem::create_directories(project + "/output");
        write(c.image, "earlier image");
        write(project + "/keep.txt", "work of an engineer");
        EXPECT_TRUE(scan());
        EXPECT_EQ(report().substr(report().find("   Generating")),
                  "   Generating SFL for part VV5GXB7N2F40C2\n"
                  "      " +
                      c.image +
                      " already exists, engineer please copy it to database\n"
                      "      Please check PN and SJ drive\n\n");
        EXPECT_TRUE(exists(project + "/keep.txt"));
        EXPECT_EQ(read(c.image), "earlier image");
        std::filesystem::remove_all(project);
    }
}

TEST_F(PART_LIST_SCAN, InternalErrors) {
    std::filesystem::remove(m_data + "/pgm_db/pgm_parts.txt");
    EXPECT_TRUE(!scan() && m_error == "infile.good()");
    EXPECT_EQ(m_out.find("Analyzing"), m_out.size() - 29);
}

// A record that cannot be read is named on standard error with its line and
// skipped (its control characters escaped); every later record is still checked.
TEST_F(PART_LIST_SCAN, UnreadableRecordIsSkippedAndTheRestChecked) {
    struct CASE {
        std::string record; // the unreadable record
        std::string problem;
        std::string shown = ""; // the record as the warning shows it ("" = as it is)
    };
    const std::string head = "VV5GXB7N2F40C2 dev pkg VELMORV 100 ";
    const std::string tail = " 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x02A156B5";
    const CASE cases[] = {
        {head + "N/A" + tail, "field 6 is not a number: 'N/A'"},
        {head + "\x1b[2J" + tail, "field 6 is not a number: '\\x1b[2J'", head + "\\x1b[2J" + tail},
        {head + "-3" + tail, "field 6 is not a number: '-3'"},
        {head + "3 2 C 1.1V 0x2 8 4096 1000 JAM 0 1 0x02A156B5", "field 10 is not a number: '0x2'"},
        {head + "3 2 C 1.1V 0 8 4096 1000 JAM 0 one 0x02A156B5", "field 16 is not a number: 'one'"},
        {head + "3 2 C 1.1V 0 8 4096 1000 JAM 0 1 02A156B5",
         "field 17 is not an IDCODE (0x and hexadecimal digits, at most 32 bits): '02A156B5'"},
        {head + "3 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x",
         "field 17 is not an IDCODE (0x and hexadecimal digits, at most 32 bits): '0x'"},
        {head + "3 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x102A156B5",
         "field 17 is not an IDCODE (0x and hexadecimal digits, at most 32 bits): '0x102A156B5'"},
        {head + "3 2 C 1.1V 0 8 4096 1000 JAM 0 1 0x02A1-6B5",
         "field 17 is not an IDCODE (0x and hexadecimal digits, at most 32 bits): '0x02A1-6B5'"},
    };
    for (const auto& c : cases) {
        write_parts("// part list\n" + c.record + "\n" +
                    record("VV5GXC3N2F40C2", "VELMORV", 3, 0, 1, "0x02A196B5"));
        setenv("SFL_TEST_DRIVER", "none", 1);
        EXPECT_TRUE(scan()) << c.record;
        EXPECT_EQ(m_error, "") << c.record;
        EXPECT_EQ(m_err, part_list() + ":2: unreadable record skipped (" + c.problem +
                             "): " + (c.shown.empty() ? c.record : c.shown) + "\n");
        EXPECT_EQ(m_unreadable, 1u) << c.record;
        EXPECT_EQ(dots(), "   ..") << c.record;
        EXPECT_NE(report().find("   sfl_enhanced_45_02a196b5.sof (VV5GXC3N2F40C2)\n"), std::string::npos)
            << c.record;
    }

    // A record cut short before fields its part needs, also at the end of the file; a very long
    // record is quoted in part.
    write_parts(record("VV5GXC3N2F40C2", "VELMORV", 3, 0, 1, "0x02A196B5") + head + "3 2 C\n" + head +
                "3 2 C");
    EXPECT_TRUE(scan());
    EXPECT_EQ(m_err, part_list() + ":2: unreadable record skipped (the line ends after field 8): " + head +
                         "3 2 C\n" + part_list() +
                         ":3: unreadable record skipped (the line ends after field 8): " + head + "3 2 C\n");
    EXPECT_EQ(dots(), "   ...");
    const std::string long_record = head + "N/A" + std::string(500, 'x');
    write_parts(long_record + "\n");
    EXPECT_FALSE(scan());
    EXPECT_EQ(m_err, part_list() + ":1: unreadable record skipped (field 6 is not a number: 'N/A" +
                         std::string(77, 'x') + "...'): " + long_record.substr(0, 200) + "...\n");
    EXPECT_EQ(m_unreadable, 1u);

    // Readable records leave the count at zero.
    write_parts(record("VV5GXC3N2F40C2", "VELMORV", 3, 0, 1, "0x02A196B5"));
    scan();
    EXPECT_EQ(m_err, "");
    EXPECT_EQ(m_unreadable, 0u);
}

// The image name holds the IDCODE as eight digits, however the part list
// spells it, so the image the engineer installed is found and no project is
// touched.
TEST_F(PART_LIST_SCAN, IdcodesCompareAsNumbers) {
    add_helper_image(k_gxb7_image);
    const std::string project = m_net + "sfl_enhanced_41_02a156b5";
    std::filesystem::create_directories(project);
    write(project + "/keep.txt", "work of an engineer");
    for (const char* idcode : {"0x2A156B5", "0X02a156b5", "0x0002A156B5", "0x02A156B5"}) {
        write_parts(record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1, idcode));
        EXPECT_FALSE(scan()) << idcode << m_out;
        EXPECT_EQ(m_error, "") << idcode;
        EXPECT_EQ(report(), k_no_old + k_no_new) << idcode;
        EXPECT_EQ(read(project + "/keep.txt"), "work of an engineer") << idcode;
    }
}

// The part list names an IDCODE the device data does not give the part: the
// image the scan looks for can never be generated, so nothing is generated or
// removed for it, the report says why, and the scan goes on.
TEST_F(PART_LIST_SCAN, IdcodeThatDisagreesWithTheDeviceDataIsNotGenerated) {
    const std::string project = m_net + "sfl_enhanced_41_02a156b5";
    std::filesystem::create_directories(project);
    write(project + "/keep.txt", "work of an engineer");
    write_parts(record("VV5GXB7N2F40C2", "VELMORV", 3, 0, 1, "0x02A156B6") +
                record("P10M08N2U169C8", "PELL10", 2, 0, 1, "0x031050DD"));
    EXPECT_TRUE(scan());
    EXPECT_EQ(m_error, "");
    EXPECT_EQ(
        report().substr(report().find("Auto generate")),
        "Auto generate SFL image(s):\n\n"
        "   Generating SFL for part VV5GXB7N2F40C2\n"
        "      Fail to auto-gen sfl_enhanced_41_02a156b6.sof because the device data gives the part the "
        "image sfl_enhanced_41_02a156b5.sof; check its IDCODE in the part list\n\n"
        "   Generating SFL for part P10M08N2U169C8\n"
        "driver ran for sfl_enhanced_71_031050dd\n"
        "      Successfully auto-gen sfl_enhanced_71_031050dd.sof\n"
        "      " +
            m_net +
            "sfl_enhanced_71_031050dd/sfl_enhanced_71_031050dd.sof already exists, engineer please copy "
            "it to database\n"
            "      Please check PN and SJ drive\n"
            "      This is engineer responsiblity to double check the project setting\n\n");
    EXPECT_EQ(read(project + "/keep.txt"), "work of an engineer");
    EXPECT_EQ(outbox_files().size(), 1u);
}

// The maker's prefix of old-flow part numbers is compared without case, as
// every device lookup is.
TEST_F(PART_LIST_SCAN, OldFlowPrefixIgnoresCase) {
    for (const char* part : {"KM06QC20F484C8", "km06qc20f484c8", "Km06QC20F484C8"}) {
        write_parts(record(part, "QUENDAII", 3, 0, 1, "0x030706DD"));
        EXPECT_TRUE(scan()) << part;
        EXPECT_NE(report().find(std::string("   sfl_km06qc20.sof (") + part + " )\n"), std::string::npos)
            << part << m_out;
    }
    site_setting_override("part_number_prefix", "km");
    write_parts(record("KM06QC20F484C8", "QUENDAII", 3, 0, 1, "0x030706DD"));
    EXPECT_TRUE(scan());
}

} // namespace
