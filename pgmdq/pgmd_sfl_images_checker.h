// PGMD_SFL_IMAGES_CHECKER: checks that the programmer's serial flash loader
// (SFL) images exist for every part of the programmer's part list, reports and
// mails the missing ones, and generates the missing images of the new naming
// scheme by building and compiling an SFL project for the part.
//
// Old-flow families name an image after the part's programmer name; new-flow
// families name it after the POF identifier and JTAG IDCODE of the die, so all
// parts sharing a die share one image. Output goes to standard output.
#pragma once

#include "pgmd_common.h"

#include "fio/fio.h"

#include <string>
#include <vector>

// Settings of one family for the SFL project templates.
struct PGMD_SFL_FAMILY_SETTING {
    DWORD family;              // device family enumerator (0 ends the table)
    std::string family_name;   // FAMILY_NAME
    std::string fake_family;   // FAKE_FAMILY
    std::string ncso_width;    // NCSO_WIDTH
    std::string io_voltage;    // IO_VOLTAGE
    std::string config_scheme; // CONFIG_SCHEME
    std::string quad;          // QUAD
    std::string ini_var;       // INI_VAR
};
constexpr DWORD PGMD_SFL_FAMILY_SETTING_COUNT = 8;
extern const PGMD_SFL_FAMILY_SETTING PGMD_SFL_FAMILY_SETTING_LIST[PGMD_SFL_FAMILY_SETTING_COUNT];

// Template keyword markers: opener, keyword, closer ("&SFL_AUTO_FAMILY_NAME&").
extern const std::string PGMD_SFL_KEYWORD_OPENER;  // "&SFL_AUTO_"
extern const DWORD PGMD_SFL_KEYWORD_OPENER_LENGTH; // 10
extern const std::string PGMD_SFL_KEYWORD_CLOSER;  // "&"

class PGMD_SFL_IMAGES_CHECKER {
public:
    PGMD_SFL_IMAGES_CHECKER();
    ~PGMD_SFL_IMAGES_CHECKER();
    PGMD_SFL_IMAGES_CHECKER(const PGMD_SFL_IMAGES_CHECKER&) = delete;
    PGMD_SFL_IMAGES_CHECKER& operator=(const PGMD_SFL_IMAGES_CHECKER&) = delete;

    // Scans the part list; true when at least one image is missing in either
    // flow (the notification mail has then been sent).
    bool check_sfl_images();
    // Records of the last scan that could not be read and were skipped (each
    // named on standard error with its line).
    DWORD unreadable_record_count() const { return m_unreadable_records; }
    // What a scan does besides its report: generate the missing new-flow images
    // and mail the report when something is missing (both on by default). With
    // generation off the report says that nothing was generated.
    void set_generation(bool generate) { m_generate = generate; }
    void set_mail(bool mail) { m_mail = mail; }
    // Builds and compiles the SFL project of one part; true when an image was
    // left in the project. The outcome text is printed and stored in `message`.
    bool generate_sfl_image(std::string part, bool auto_gen, DWORD* family, std::string* sfl_name,
                            std::string* message);

private:
    std::string get_sfl_name(std::string part, bool use_pgm_name, bool enhanced, std::string idcode_string);
    std::string check_sfl_name(std::string part, DWORD pof_id);
    void generate_sfl(std::string& report, std::string sfl, std::string part);
    std::string get_sfl_proj_name(std::string sfl, std::string& project_name, std::string& sfl_path,
                                  std::string& alternative_sfl_path);
    bool copy_and_convert_file(FIO_PATH from, FIO_PATH to);
    bool convert_file_data(std::string* data, DWORD count);
    // Steps of generate_sfl_image after the part lookup; returns the outcome text.
    std::string build_sfl_project(const std::string& part, DEV_PART_ENUM part_enum, bool auto_gen,
                                  DWORD* family, std::string* sfl_name, bool& result);
    // The new-flow image of one part is missing: record it, keeping per image
    // the part with the highest package rank.
    static void record_missing_image(const std::string& sfl, const std::string& part, DWORD package,
                                     std::vector<std::string>& missing_sfl,
                                     std::vector<std::string>& missing_part_name,
                                     std::vector<DWORD>& missing_part_package);

    std::vector<std::string> m_keyword_list;     // template keywords
    std::vector<std::string> m_replacement_list; // replacement of the keyword at the same position
    DWORD m_unreadable_records = 0;              // records skipped by the last scan
    bool m_generate = true;                      // a scan generates the missing new-flow images
    bool m_mail = true;                          // a scan that finds images missing mails its report
};
