// PGMD_KH_GENERATOR, programming-file generation.
//
// generate_raw_file carries out the planner's process lines in the working
// folder W: each "Generate SOF" line gives two DUT projects (plain and "_cmp"),
// copied ready-made from the data folder ('-') or compiled through a perl
// driver that runs orvant_sh ('+'); "Generate PFL IP" builds the PFL design of
// a DUT, scheme and memory for the slots where the DUT and the memory's flash
// card sit; "Generate PFL POF" converts the DUT's two SOFs into the flash
// card's POF; "Generate JIC" converts them into one JIC per serial
// configuration device that can hold the images. Every step posts a PASS or
// FAIL message numbered by process and generation goes on after a failure.
//
// The fields of a process line are resolved to bench table rows (exact long
// names) before anything is named after them, so folder names and command
// lines only ever hold the tables' own names; a line with an unknown field
// fails its process.
//
// A file that an earlier run left in W is reused (" already exists") only when it
// reads as its format (the programmer engine's check): an empty or cut file, as an
// interrupted run or a full disk leaves, is reported and generated again. With
// set_regenerate nothing is reused. The tools and the copies write their files
// under temporary names, so a file only gets its name once it is complete.
#include "pgmd_kh_generator.h"

#include "cfg/cfg.h"
#include "fio/fio.h"
#include "pgme/pgme_file.h"
#include "thr/thr.h"

#include <memory>

namespace {

constexpr int k_ini_variable = 93;
const std::string k_dut_prefix = "dut_";
const std::string k_jic_prefix = "jic_";
const std::string k_pfl_prefix = "pfl_";
const std::string k_pof_prefix = "pof_";
const std::string k_sof_ext = ".sof";
const std::string k_pof_ext = ".pof";
const std::string k_v_ext = ".v";
const std::string k_tcl_ext = ".tcl";
const std::string k_pl_ext = ".pl";
const std::string k_debug_ext = ".debug.txt";
const std::string k_qpf_ext = ".qpf";
const std::string k_cof_ext = ".cof";
const std::string k_cdf_ext = ".cdf";
const std::string k_orvant_ini = "orvant.ini";
const std::string k_pfl_cof = "pfl.cof";
const std::string k_pfl_cdf = "pfl.cdf";
const std::string k_pfl_verify_cdf = "pfl_verify.cdf";
const std::string k_sfl_single_cof = "sfl_single_page.cof";
const std::string k_sfl_double_cof = "sfl_double_page.cof";
const std::string k_kh_tcl = "kh.tcl";
const std::string k_dut_v = "dut.v";
const std::string k_dut_tcl = "dut.tcl";

// Serial configuration devices, in generation order.
constexpr DWORD k_jic_device_count = 4;
const char* const k_jic_suffix[k_jic_device_count] = {"sfm128", "qfm128", "qfm256", "qfm512"};

// Codes of user ini variable 93 for the JIC conversion, by table row.
const DWORD k_vccpgm_code[PGMD_KH_VCCPGM_COUNT] = {0x10000, 0x0, 0x14000, 0x18000};
const DWORD k_clock_code[PGMD_KH_FREQ_COUNT] = {0xB, 0xA, 0x9, 0x8, 0x40, 0x0};

// Row of a table whose long name equals `name` exactly; PGMD_NONE otherwise.
DWORD exact_row(DWORD table, const std::string& name) {
    for (DWORD row = 0; row < PGMD_KH_DATABASE[table].count; ++row) {
        if (PGMD_KH_DATABASE[table].list[row].name == name) {
            return row;
        }
    }
    return PGMD_NONE;
}

const std::string& long_name(DWORD table, DWORD row) {
    return PGMD_KH_DATABASE[table].list[row].name;
}
const std::string& short_name(DWORD table, DWORD row) {
    return PGMD_KH_DATABASE[table].list[row].short_name;
}

} // namespace

struct PGMD_KH_GENERATOR::PGMD_KH_GEN_CONTEXT {
    std::string work;       // W: working folder with a trailing separator
    std::string data;       // the data folder "<unshipped data>/pgm_db/"
    std::string orvant_ini; // the data folder's orvant.ini
    std::string* slot_duts; // the four slot texts (may be null)
    int32_t process;        // number of the current process line
    bool result;            // false once any step failed
    bool regenerate;        // rebuild files that exist

    void pass(const std::string& text) const {
        pgmd_post(PGMD_COMMON_RAW_FILE_GEN_PASS(process, text), nullptr);
    }
    void fail(const std::string& text) {
        pgmd_post(PGMD_COMMON_RAW_FILE_GEN_FAIL(process, text), nullptr);
        result = false;
    }
    // Whether `path`, left by an earlier run, is reused: it exists, it reads as its
    // format and nothing is to be regenerated. A file that exists but cannot be used
    // is reported; the caller generates it again.
    bool reusable(const std::string& path) const {
        if (regenerate || !FIO_FILE_SYSTEM::exists(path)) {
            return false;
        }
        std::string problem;
        if (pgme_check_programming_file(path, problem)) {
            return true;
        }
        pgmd_post(
            PGMD_COMMON_RAW_FILE_GEN_NOT_REUSED(process, path + " " + problem + "; generating it again"),
            nullptr);
        return false;
    }
};

// ---------------------------------------------------------------------------
// generate_raw_file
// ---------------------------------------------------------------------------

bool PGMD_KH_GENERATOR::generate_raw_file(DWORD count, std::string* processes, std::string* slot_duts) {
    PGMD_ASSERT(count > 0);
    PGMD_ASSERT(processes != NULL);
    PGMD_KH_GEN_CONTEXT context;
    // W is the current directory when the call starts. Every project folder is made under it, and
    // remove_file recomputes the same folder to bound what it may delete, so the two stay in step
    // only while the directory does not change during the run.
    context.work = make_sure_folder_with_seperator(FIO_FILE_SYSTEM::get_current_directory());
    // The data folder holds the templates, the ready-made SOFs and orvant.ini. get_orvant_path
    // already ends the path with '/', so the folder name follows directly.
    context.data = get_orvant_path(PGMD_ORVANT_UNSHIPPED_DATA_PATH) + PGMD_DATA_FOLDER + "/";
    context.orvant_ini = context.data + k_orvant_ini;
    context.slot_duts = slot_duts;
    context.process = 0;
    context.result = true;
    context.regenerate = m_regenerate;

    for (DWORD i = 0; i < count; ++i) {
        PGMD_KH_PROCESS_TYPE type = PGMD_KH_PROCESS_NONE;
        bool minus = false;
        // parse_test_process returns the line's fields and sets type and minus. A '-' line takes
        // ready-made files and reuses existing ones; a '+' line builds.
        const std::vector<std::string> fields = parse_test_process(type, minus, processes[i]);
        if (type == PGMD_KH_PROCESS_NONE) {
            continue;
        }
        // Lines that parse to no process type are skipped before this increment, so messages are
        // numbered 1, 2, 3 over real process lines only.
        ++context.process;
        // The array is indexed by the PGMD_KH_*_INDEX field numbers. Fields that a process type
        // does not carry stay PGMD_NONE, and that type's step never reads them.
        DWORD rows[5] = {PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE};
        // A line with an unknown field has already posted its FAIL inside resolve_process_fields
        // and runs no step.
        if (!resolve_process_fields(context, type, fields, rows)) {
            continue;
        }
        // The steps' return values are dropped here because every failure inside them goes through
        // context.fail, which already cleared context.result.
        switch (type) {
        case PGMD_KH_PROCESS_GEN_SOF:
            generate_sof(context, rows[PGMD_KH_DUT_INDEX], minus);
            break;
        case PGMD_KH_PROCESS_GEN_PFL_IP:
            generate_pfl_ip(context, rows[PGMD_KH_DUT_INDEX], rows[PGMD_KH_SCHEME_INDEX],
                            rows[PGMD_KH_FLASH_INDEX]);
            break;
        case PGMD_KH_PROCESS_GEN_PFL_POF:
            generate_pfl_pof(context, rows[PGMD_KH_DUT_INDEX]);
            break;
        case PGMD_KH_PROCESS_GEN_JIC:
            generate_jic(context, rows[PGMD_KH_DUT_INDEX], rows[PGMD_KH_SCHEME_INDEX],
                         rows[PGMD_KH_VCCPGM_INDEX], rows[PGMD_KH_FREQ_INDEX], minus);
            break;
        default:
            // PGMD_KH_PROCESS_NONE was skipped above, so only a parsed type that this switch has
            // no case for reaches this point.
            PGMD_INTERNAL_ERROR("Invalid file generation");
        }
    }
    // The result is true only when no step of any line posted FAIL. NOT_REUSED messages and reused
    // files do not count as failures.
    return context.result;
}

bool PGMD_KH_GENERATOR::resolve_process_fields(PGMD_KH_GEN_CONTEXT& context, PGMD_KH_PROCESS_TYPE type,
                                               const std::vector<std::string>& fields, DWORD rows[5]) {
    // The field words used in FAIL texts are indexed by field number, like carried and rows.
    static const char* const k_field_word[5] = {"DUT", "scheme", "VCCPGM", "memory", "clock"};
    // This table records which fields each type uses. The first field is carried by every type.
    // PFL IP adds scheme and memory, JIC adds scheme, VCCPGM and clock, and SOF and PFL POF use
    // that first field alone.
    bool carried[5] = {true, false, false, false, false};
    if (type == PGMD_KH_PROCESS_GEN_PFL_IP) {
        carried[PGMD_KH_SCHEME_INDEX] = carried[PGMD_KH_FLASH_INDEX] = true;
    } else if (type == PGMD_KH_PROCESS_GEN_JIC) {
        carried[PGMD_KH_SCHEME_INDEX] = carried[PGMD_KH_VCCPGM_INDEX] = carried[PGMD_KH_FREQ_INDEX] = true;
    }
    for (DWORD field = 0; field < 5; ++field) {
        if (!carried[field]) {
            continue;
        }
        // The field number doubles as the bench table number for exact_row. Only an exact long
        // name matches, so a memory written by its short name, or with other case or spacing,
        // fails the whole line here.
        rows[field] = exact_row(field, fields[field]);
        if (rows[field] == PGMD_NONE) {
            context.fail(std::string("invalid ") + k_field_word[field] + " \"" + fields[field] +
                         "\" in the process line");
            return false;
        }
    }
    // Only memory rows below PGMD_KH_PFL_MEMORY_COUNT have flash geometry.
    // create_pfl_replacement_data and get_rid_invalid_flash assert that bound, so this check
    // reports such a memory as a FAIL before it can reach them.
    if (type == PGMD_KH_PROCESS_GEN_PFL_IP && rows[PGMD_KH_FLASH_INDEX] >= PGMD_KH_PFL_MEMORY_COUNT) {
        context.fail("invalid memory \"" + fields[PGMD_KH_FLASH_INDEX] +
                     "\" for a PFL design (not on a flash card)");
        return false;
    }
    // active_scheme_type gives 0 for a scheme that is not active, and generate_jic_file asserts a
    // non-zero type. Rejecting the line here keeps a bad scheme from ever reaching that assertion.
    if (type == PGMD_KH_PROCESS_GEN_JIC && active_scheme_type(fields[PGMD_KH_SCHEME_INDEX]) == 0) {
        context.fail("invalid scheme \"" + fields[PGMD_KH_SCHEME_INDEX] +
                     "\" for a JIC (not an active scheme)");
        return false;
    }
    return true;
}

// One "Generate SOF" line: the plain and the "_cmp" project of the DUT.
bool PGMD_KH_GENERATOR::generate_sof(PGMD_KH_GEN_CONTEXT& context, DWORD dut, bool minus) {
    // Each pass of the loop builds one project in a folder of the same name. For DUT A this gives
    // W/dut_A/dut_A.sof and W/dut_A_cmp/dut_A_cmp.sof, the two images that the POF and JIC steps
    // read as page 0 and page 1.
    const std::string& dut_name = long_name(PGMD_KH_DUT_INDEX, dut);
    bool all_ok = true;
    for (bool design_cmp : {false, true}) {
        const std::string project = k_dut_prefix + dut_name + (design_cmp ? PGMD_KH_DESIGN_TYPE_CMP : "");
        const std::string project_dir = make_folder_with_seperator(context.work, project);
        const std::string sof = project_dir + project + k_sof_ext;
        // Only a '-' line checks for a reusable SOF. A '+' line always deletes the project folder
        // and recompiles, even when a valid SOF is already there.
        if (minus) {
            if (context.reusable(sof)) {
                context.pass(sof + " already exists");
                continue;
            }
            // The whole project folder is removed first, so no stale file from an earlier run sits
            // beside the new copy. remove_file refuses any path that is not inside W.
            remove_file(context.work + project);
            FIO_FILE_SYSTEM::mkdir(project_dir.c_str());
            const std::string source = context.data + project + k_sof_ext;
            // copy_file, given a folder, keeps the source's file name, and that name equals
            // project.sof, the path checked above.
            if (copy_file(source, project_dir)) {
                context.pass("copied " + source + " to " + project_dir);
            } else {
                context.fail("failed to copy " + source + " to " + project_dir);
                all_ok = false;
            }
            continue;
        }
        // The '+' path builds the project from a fresh folder. It generates the Verilog and Tcl
        // from dut.v and dut.tcl with this DUT's values and design type, copies orvant.ini, then
        // compiles. The template loop stops at the first failure, so it posts at most one FAIL.
        remove_file(context.work + project);
        FIO_FILE_SYSTEM::mkdir(project_dir.c_str());
        PGMD_ASSERT(FIO_FILE_SYSTEM::exists(project_dir.c_str()));
        const std::string targets[2] = {project_dir + project + k_v_ext, project_dir + project + k_tcl_ext};
        const std::string templates[2] = {context.data + k_dut_v, context.data + k_dut_tcl};
        bool written = true;
        for (int k = 0; k < 2 && written; ++k) {
            if (!copy_and_convert_file(templates[k], targets[k], dut_name, design_cmp)) {
                context.fail("failed to generate " + targets[k]);
                written = false;
            }
        }
        if (written && !copy_file(context.orvant_ini, project_dir)) {
            context.fail("failed to generate " + project_dir + k_orvant_ini);
            written = false;
        }
        if (!written) {
            all_ok = false;
            continue;
        }
        // compile_project is evaluated before all_ok, so a failure in the plain project does not
        // stop the _cmp project from being compiled.
        all_ok = compile_project(context, project_dir, project) && all_ok;
    }
    return all_ok;
}

bool PGMD_KH_GENERATOR::compile_project(PGMD_KH_GEN_CONTEXT& context, const std::string& project_dir,
                                        const std::string& project) {
    // The driver script sits in W next to the project folder, as <project>.pl. It is removed and
    // then recreated by the first construct_perl call, so no piece from an earlier run remains.
    const std::string perl = context.work + project + k_pl_ext;
    // The Tcl and debug names are bare names relative to the project folder. They resolve because
    // the script's chdir piece runs before orvant_sh.
    const std::string tcl = project + k_tcl_ext;
    const std::string debug = project + k_debug_ext;
    remove_file(perl);
    // The four pieces must be written in this order: the status variable, the chdir, orvant_sh
    // with its output appended to the debug file, then the error line written when orvant_sh
    // returned non-zero. A piece that cannot be written is an internal error.
    if (!construct_perl(PGMD_PERL_CREATE_STATUS, true, perl, "", "")) {
        PGMD_INTERNAL_ERROR("construct_perl(PGMD_PERL_CREATE_STATUS, true, perl, \"\", \"\")");
    }
    if (!construct_perl(PGMD_PERL_CHDIR, false, perl, project_dir, "")) {
        PGMD_INTERNAL_ERROR("construct_perl(PGMD_PERL_CHDIR, false, perl, project_dir, \"\")");
    }
    if (!construct_perl(PGMD_PERL_Q_SH, false, perl, tcl, debug)) {
        PGMD_INTERNAL_ERROR("construct_perl(PGMD_PERL_Q_SH, false, perl, tcl, debug)");
    }
    if (!construct_perl(PGMD_PERL_PRINT_STATUS, false, perl, debug, "")) {
        PGMD_INTERNAL_ERROR("construct_perl(PGMD_PERL_PRINT_STATUS, false, perl, debug, \"\")");
    }
    // The script records orvant_sh's status in the debug file rather than in perl's exit code. So
    // a non-zero status here only means perl did not run the script.
    if (thr_run("perl " + thr_shell_quote(perl)) != 0) {
        context.fail("failed to start perling " + perl);
        return false;
    }
    const std::string qpf = project_dir + project + k_qpf_ext;
    // check_error also reports an error for a debug file with no lines. A compile that left no
    // output therefore fails as surely as one whose file holds the error line.
    if (check_error(project_dir + debug)) {
        context.fail("failed to compile project " + qpf);
        return false;
    }
    context.pass("Success to compile project " + qpf);
    return true;
}

bool PGMD_KH_GENERATOR::generate_pfl_ip(PGMD_KH_GEN_CONTEXT& context, DWORD dut, DWORD scheme, DWORD memory) {
    // The memory's row selects its flash card. get_pfl_proj then finds the slots holding the DUT
    // and the card among the slot texts and builds the project name from the card code, both
    // slots, the memory and scheme short names, and the DUT's long name.
    const std::string& dut_name = long_name(PGMD_KH_DUT_INDEX, dut);
    const std::string& memory_name = long_name(PGMD_KH_FLASH_INDEX, memory);
    const DWORD card = get_flash_card_from_flash(memory_name);
    const std::string& card_name = long_name(PGMD_KH_FLASH_CARD_INDEX, card);
    const std::string& card_code = short_name(PGMD_KH_FLASH_CARD_INDEX, card);
    DWORD dut_slot = 0;
    DWORD card_slot = 0;
    bool dut_found = false;
    bool card_found = false;
    const std::string project = get_pfl_proj(dut_name, card_code, short_name(PGMD_KH_FLASH_INDEX, memory),
                                             short_name(PGMD_KH_SCHEME_INDEX, scheme), context.slot_duts,
                                             card, dut_slot, card_slot, dut_found, card_found);
    // An empty project name means a slot was not found. Reuse is checked only when a name exists,
    // and the slot failures are reported just below.
    if (!project.empty()) {
        const std::string sof = make_folder_file(context.work, project, project + k_sof_ext);
        if (context.reusable(sof)) {
            context.pass(sof + " already exists");
            return true;
        }
    }
    // Three separate messages tell the report which location could not be found: both, the DUT's
    // or the card's.
    if (!dut_found && !card_found) {
        context.fail("failed to detect location of DUT " + dut_name + " and " + card_name);
        return false;
    }
    if (!dut_found) {
        context.fail("failed to detect location of DUT " + dut_name);
        return false;
    }
    if (!card_found) {
        context.fail("failed to detect location of " + card_name);
        return false;
    }
    const std::string pfl_project_dir = make_folder_with_seperator(context.work, project);
    // The folder is cleared and recreated, so the design is always rebuilt once the reuse check
    // above has failed.
    remove_file(context.work + project);
    FIO_FILE_SYSTEM::mkdir(pfl_project_dir.c_str());
    PGMD_ASSERT(FIO_FILE_SYSTEM::exists(pfl_project_dir.c_str()));

    const std::string verilog = pfl_project_dir + project + k_v_ext;
    // The Verilog template is chosen by the card's short code (pfl_<code>.v) and filled with pin
    // locations for the card's slot and the DUT's slot, plus the scheme's MSEL settings. That call
    // also sets the keyword list.
    if (!copy_and_convert_pfl_file(context.data + k_pfl_prefix + card_code + k_v_ext, verilog, dut_name,
                                   long_name(PGMD_KH_SCHEME_INDEX, scheme), memory_name, project, card,
                                   dut_slot, card_slot)) {
        context.fail("failed to generate " + verilog);
        return false;
    }
    const std::string tcl = pfl_project_dir + project + k_tcl_ext;
    // kh.tcl is filled only from the keyword list that copy_and_convert_pfl_file set just before,
    // so this call must stay after it.
    if (!copy_and_convert_simple_pfl_file(context.data + k_kh_tcl, tcl)) {
        context.fail("failed to generate " + tcl);
        return false;
    }
    if (!copy_file(context.orvant_ini, pfl_project_dir)) {
        context.fail("failed to generate " + pfl_project_dir + k_orvant_ini);
        return false;
    }
    // The PFL design compiles through the same perl driver as a DUT project. Its SOF is the file
    // that the reuse check above looks at.
    return compile_project(context, pfl_project_dir, project);
}

bool PGMD_KH_GENERATOR::generate_pfl_pof(PGMD_KH_GEN_CONTEXT& context, DWORD dut) {
    // The POF goes to W/pof_<DUT>/pof_<DUT>.pof. This is the path that get_pfl_pof_path gives, and
    // the cof template receives it as its output path.
    const std::string& dut_name = long_name(PGMD_KH_DUT_INDEX, dut);
    const std::string pof_project = k_pof_prefix + dut_name;
    const std::string pfl_pof_dir = make_folder_with_seperator(context.work, pof_project);
    const std::string pof = pfl_pof_dir + pof_project + k_pof_ext;
    if (context.reusable(pof)) {
        context.pass(pof + " already exists");
        return true;
    }
    remove_file(context.work + pof_project);
    FIO_FILE_SYSTEM::mkdir(pfl_pof_dir.c_str());
    PGMD_ASSERT(FIO_FILE_SYSTEM::exists(pfl_pof_dir.c_str()));
    // Page 0 and page 1 are the plain and _cmp SOFs of the same DUT from a Generate SOF line. This
    // step does not test that they exist; a non-zero orvant_cpf status is what reports an absent
    // image.
    const std::string sof_project = k_dut_prefix + dut_name;
    const std::string page0_sof = make_folder_file(context.work, sof_project, sof_project + k_sof_ext);
    const std::string cmp_project = sof_project + PGMD_KH_DESIGN_TYPE_CMP;
    const std::string page1_sof = make_folder_file(context.work, cmp_project, cmp_project + k_sof_ext);
    const std::string cof = pfl_pof_dir + pof_project + k_cof_ext;
    if (!copy_and_convert_pfl_pof_cof_file(context.data + k_pfl_cof, cof, dut_name, page0_sof, page1_sof)) {
        context.fail("failed to generate " + cof);
        return false;
    }
    // orvant_cpf -c converts according to the cof file written just above, and only its exit
    // status decides between PASS and FAIL.
    if (thr_system("orvant_cpf -c " + thr_shell_quote(cof)) != 0) {
        context.fail("failed to generate " + pof);
        return false;
    }
    context.pass("Success to generate " + pof);
    return true;
}

bool PGMD_KH_GENERATOR::generate_jic(PGMD_KH_GEN_CONTEXT& context, DWORD dut, DWORD scheme, DWORD vccpgm,
                                     DWORD clock, bool minus) {
    // The base name is jic_<DUT>_<scheme>_<clock>_<VCCPGM>, using the DUT's long name and the
    // other tables' short names, the same form that get_sfl_jic builds. Each device's file inserts
    // its suffix before .jic.
    const std::string& dut_name = long_name(PGMD_KH_DUT_INDEX, dut);
    const std::string base = k_jic_prefix + dut_name + "_" + short_name(PGMD_KH_SCHEME_INDEX, scheme) + "_" +
                             short_name(PGMD_KH_FREQ_INDEX, clock) + "_" +
                             short_name(PGMD_KH_VCCPGM_INDEX, vccpgm);
    const std::string jic_project_dir = make_folder_with_seperator(context.work, base);
    // needed[d] turns false when device d's existing JIC is reused. Only '-' lines look for
    // reusable files, and only when the JIC folder already exists.
    bool needed[k_jic_device_count] = {true, true, true, true};
    if (minus && FIO_FILE_SYSTEM::exists(jic_project_dir)) {
        for (DWORD device = 0; device < k_jic_device_count; ++device) {
            const std::string jic =
                hack_jic_file(jic_project_dir + base + PGMD_JIC_EXT, k_jic_suffix[device]);
            if (context.reusable(jic)) {
                context.pass(jic + " already exists");
                needed[device] = false;
            }
        }
    }
    // A '+' line deletes the folder so every JIC is rebuilt. A '-' line keeps the folder and any
    // reused files in it.
    if (!minus) {
        remove_file(context.work + base);
    }
    if (!FIO_FILE_SYSTEM::exists(jic_project_dir)) {
        FIO_FILE_SYSTEM::mkdir(jic_project_dir.c_str());
    }
    PGMD_ASSERT(FIO_FILE_SYSTEM::exists(jic_project_dir.c_str()));

    const std::string sof_project = k_dut_prefix + dut_name;
    const std::string page0_sof = make_folder_file(context.work, sof_project, sof_project + k_sof_ext);
    const std::string cmp_project = sof_project + PGMD_KH_DESIGN_TYPE_CMP;
    const std::string page1_sof = make_folder_file(context.work, cmp_project, cmp_project + k_sof_ext);
    // Both SOFs must exist before any conversion. Unlike the per-device failures below, this one
    // ends the line without trying any device.
    if (!FIO_FILE_SYSTEM::exists(page0_sof) || !FIO_FILE_SYSTEM::exists(page1_sof)) {
        context.fail("SOF source file " + page0_sof + " and/or " + page1_sof + " does not exists");
        return false;
    }
    bool all_ok = true;
    // A device is skipped without any message when its file was reused, or when
    // check_active_flash_density_and_scheme rejects it, for example an x4 scheme on a device that
    // is not Quad. When accepted, single picks the one-page or two-page cof template.
    for (DWORD device = 0; device < k_jic_device_count; ++device) {
        bool single = false;
        if (!needed[device] || !check_active_flash_density_and_scheme(
                                   dut_name, long_name(PGMD_KH_SCHEME_INDEX, scheme), device, single)) {
            continue;
        }
        const std::string jic = hack_jic_file(jic_project_dir + base + PGMD_JIC_EXT, k_jic_suffix[device]);
        if (generate_jic_file(jic, dut_name, long_name(PGMD_KH_SCHEME_INDEX, scheme),
                              long_name(PGMD_KH_VCCPGM_INDEX, vccpgm), long_name(PGMD_KH_FREQ_INDEX, clock),
                              page0_sof, page1_sof, device, single, true)) {
            context.pass("Success to generate " + jic);
        } else {
            context.fail("Fail to generate " + jic);
            all_ok = false;
        }
    }
    return all_ok;
}

// ---------------------------------------------------------------------------
// JIC conversion and the configuration settings
// ---------------------------------------------------------------------------

bool PGMD_KH_GENERATOR::generate_jic_file(std::string jic, std::string dut, std::string scheme,
                                          std::string vccpgm, std::string clock, std::string page0_sof,
                                          std::string page1_sof, DWORD flash_device, bool single_page,
                                          bool set_ini_options) {
    // The clock and VCCPGM rows are looked up again from their long names, so any caller must pass
    // exact long names. A name that does not match fails the assertion rather than returning
    // false.
    const DWORD dut_index = get_dut_index(dut, false);
    const DWORD clock_row = exact_row(PGMD_KH_FREQ_INDEX, clock);
    const DWORD vccpgm_row = exact_row(PGMD_KH_VCCPGM_INDEX, vccpgm);
    PGMD_ASSERT(clock_row != PGMD_NONE && vccpgm_row != PGMD_NONE);
    PGMD_ASSERT(flash_device < PGMD_KH_ACTIVE_FLASH_COUNT);
    // The name must be longer than four characters because its last four, ".jic", are replaced by
    // ".cof" to name the conversion file.
    PGMD_ASSERT(jic.size() > 4);
    const DWORD type = active_scheme_type(scheme);
    PGMD_ASSERT(type != 0);
    // The page 1 address comes from get_addr applied to the image size in the DUT info row at
    // dut_index + 1.
    const std::string page1_addr = get_addr(PGMD_KH_DUT_INFO_LIST[dut_index + 1].image_size, 2);

    // The list is cleared first, so no keyword left from an earlier template fill can reach this
    // cof.
    clear_keywords();
    add_keyword("SFL_JIC_FLASH_NAME", PGMD_KH_ACTIVE_FLASH_LIST[flash_device].name);
    add_keyword("DUT_NAME", dut);
    add_keyword("SFL_JIC_OUTPUT_PATH", jic);
    add_keyword("SFL_JIC_PAGE0_SOF", page0_sof);
    add_keyword("SFL_JIC_PAGE1_SOF", page1_sof);
    add_keyword("SFL_JIC_PAGE1_ADDR", page1_addr);
    // The scheme number written into the cof is 7 for an ASX1 type and 13 for every other active
    // type.
    add_keyword("SFL_JIC_SCHEME", stl_raw_sprintf("%d", type == PGMD_KH_SCHEME_ASX1 ? 7 : 13));

    // The cof lands beside the JIC with the same name, for example x_qfm256.jic gets x_qfm256.cof.
    const std::string cof = jic.substr(0, jic.size() - 4) + k_cof_ext;
    const FIO_PATH from = get_orvant_path(PGMD_ORVANT_UNSHIPPED_DATA_PATH) + PGMD_DATA_FOLDER + "/" +
                          (single_page ? k_sfl_single_cof : k_sfl_double_cof);
    // A template with no lines leaves data null and fails the assertion, so the sfl templates must
    // be present in the data folder.
    const DWORD count = get_file_line(from);
    std::unique_ptr<std::string[]> data(count == 0 ? nullptr : get_file_data(from, count));
    PGMD_ASSERT(data != NULL);
    convert_file_simple_pfl_data(data.get(), count);
    // A cof that cannot be written returns false before the ini variable is touched, so no setting
    // is left behind.
    if (!write_file(cof, data.get(), count)) {
        return false;
    }
    if (set_ini_options) {
        // For the conversion, the ini variable holds the VCCPGM code ORed with the clock code,
        // written to the user ini file before orvant_cpf runs. It is reset to 0 and written again
        // afterwards, whatever the status. For example, VCCPGM row 2 and clock row 4 give 0x14000
        // | 0x40 = 0x14040.
        cfg_set_user_ini_int_value(k_ini_variable,
                                   static_cast<int>(k_vccpgm_code[vccpgm_row] | k_clock_code[clock_row]));
        cfg_write_user_ini_file();
    }
    const int status = thr_system("orvant_cpf -c " + thr_shell_quote(cof));
    if (set_ini_options) {
        cfg_set_user_ini_int_value(k_ini_variable, 0);
        cfg_write_user_ini_file();
    }
    return status == 0;
}

bool PGMD_KH_GENERATOR::check_active_flash_density_and_scheme(std::string dut, std::string scheme,
                                                              DWORD flash_device, bool& single) {
    PGMD_ASSERT(flash_device < PGMD_KH_ACTIVE_FLASH_COUNT);
    // The function returns false, meaning the device is skipped, for a DUT name with no exact row,
    // a scheme that is not active, or an x4 scheme on a device whose quad_type is not exactly
    // "Quad".
    const DWORD dut_row = exact_row(PGMD_KH_DUT_INDEX, dut);
    if (dut_row == PGMD_NONE) {
        return false;
    }
    const PGMD_KH_ACTIVE_FLASH& device = PGMD_KH_ACTIVE_FLASH_LIST[flash_device];
    const DWORD type = active_scheme_type(scheme);
    if (type == 0 || (type == PGMD_KH_SCHEME_ASX4 && device.quad_type != "Quad")) {
        return false;
    }
    // single becomes true when twice the page-1 size exceeds the device density, and
    // generate_jic_file then uses the single-page cof template instead of the double-page one.
    const uint64_t page1 = get_addr(2, PGMD_KH_DUT_INFO_LIST[dut_row + 1].image_size);
    single = 2 * page1 > device.density;
    return true;
}

DWORD PGMD_KH_GENERATOR::get_dut_config_information(const PGMD_KH_SCHEME_INFO* ratio_record,
                                                    const PGMD_KH_SCHEME_INFO* msel_record, DWORD scheme,
                                                    bool compression, bool encryption, DWORD& width,
                                                    DWORD& ratio, DWORD& msel, DWORD& jtag_msel) {
    // The function picks a column of the DUT's ratio and MSEL records. PS uses column 0. FPP x8,
    // x16 and x32 use three columns each, starting at 1, 4 and 7, for plain, encrypted and
    // compressed streams. Both AS widths use 10, and JTAG uses the JTAG column. Compression wins
    // over encryption, so FPP x16 with both set gives 4 + 2 = 6. Any other scheme returns
    // PGMD_NONE with ratio and msel untouched but jtag_msel already set.
    PGMD_ASSERT(ratio_record != NULL && msel_record != NULL);
    jtag_msel = (*msel_record)[PGMD_KH_JTAG_MSEL_INDEX];
    DWORD index = PGMD_NONE;
    // Entries of the parallel schemes: plain, encrypted, compressed.
    auto parallel = [&](DWORD plain, DWORD bus) {
        width = bus;
        return compression ? plain + 2 : (encryption ? plain + 1 : plain);
    };
    switch (scheme) {
    case PGMD_KH_SCHEME_PS:
        width = 1, index = 0;
        break;
    case PGMD_KH_SCHEME_FPPX8:
        index = parallel(1, 8);
        break;
    case PGMD_KH_SCHEME_FPPX16:
        index = parallel(4, 16);
        break;
    case PGMD_KH_SCHEME_FPPX32:
        index = parallel(7, 32);
        break;
    case PGMD_KH_SCHEME_ASX1:
        width = 1, index = 10;
        break;
    case PGMD_KH_SCHEME_ASX4:
        width = 4, index = 10;
        break;
    case PGMD_KH_SCHEME_JTAG:
        width = 1, index = PGMD_KH_JTAG_MSEL_INDEX;
        break;
    default:
        return PGMD_NONE;
    }
    ratio = (*ratio_record)[index];
    msel = (*msel_record)[index];
    return index;
}

// ---------------------------------------------------------------------------
// Names of generated files
// ---------------------------------------------------------------------------

DWORD PGMD_KH_GENERATOR::get_flash_card_from_flash(std::string memory) {
    // The card is the first entry in PGMD_KH_FLASH_CARD_LIST whose value shares a bit with the
    // memory's value. A memory name with no row returns PGMD_NONE, and a memory that no card
    // matches fails the assertion.
    DWORD memory_row = 0;
    if (!get_database_index(PGMD_KH_FLASH_INDEX, memory, memory_row)) {
        return PGMD_NONE;
    }
    DWORD flash_card_index = PGMD_NONE;
    for (DWORD card = 0; card < PGMD_KH_FLASH_CARD_COUNT; ++card) {
        if ((PGMD_KH_FLASH_CARD_LIST[card].value & PGMD_KH_MEMORY_LIST[memory_row].value) != 0) {
            flash_card_index = card;
            break;
        }
    }
    PGMD_ASSERT(flash_card_index != DWORD(-1));
    return flash_card_index;
}

// The suffix is inserted before the last four characters, so a/jic_x.jic with qfm256 becomes
// a/jic_x_qfm256.jic. The assertion only checks that .jic occurs somewhere, so the name must end
// with it for the cut to land right.
std::string PGMD_KH_GENERATOR::hack_jic_file(std::string jic, std::string suffix) {
    PGMD_ASSERT(jic.find(PGMD_JIC_EXT.c_str()) != STL_STRING::npos);
    const size_t cut_at = jic.size() - 4;
    return jic.substr(0, cut_at) + "_" + suffix + jic.substr(cut_at);
}

// The path is built from the current directory rather than a stored W, so it names
// generate_pfl_pof's output only while the current directory is the work folder.
std::string PGMD_KH_GENERATOR::get_pfl_pof_path(DWORD dut) {
    PGMD_ASSERT(dut < PGMD_KH_DUT_COUNT);
    const std::string project = k_pof_prefix + long_name(PGMD_KH_DUT_INDEX, dut);
    return make_folder_file(FIO_FILE_SYSTEM::get_current_directory(), project, project + k_pof_ext);
}

// The result is the JIC path without a device suffix; hack_jic_file turns it into the file name
// for one device.
std::string PGMD_KH_GENERATOR::get_sfl_jic(DWORD dut, DWORD scheme, DWORD clock, DWORD vccpgm) {
    PGMD_ASSERT(dut < PGMD_KH_DUT_COUNT && scheme < PGMD_KH_SCHEME_COUNT && clock < PGMD_KH_FREQ_COUNT &&
                vccpgm < PGMD_KH_VCCPGM_COUNT);
    const std::string base =
        k_jic_prefix + long_name(PGMD_KH_DUT_INDEX, dut) + "_" + short_name(PGMD_KH_SCHEME_INDEX, scheme) +
        "_" + short_name(PGMD_KH_FREQ_INDEX, clock) + "_" + short_name(PGMD_KH_VCCPGM_INDEX, vccpgm);
    return make_folder_file(FIO_FILE_SYSTEM::get_current_directory(), base, base + PGMD_JIC_EXT);
}

// This recomputes the PFL project's SOF path through the same slot search as generate_pfl_ip. When
// either flag comes back false the project name is empty, so callers should test the flags before
// using the path.
std::string PGMD_KH_GENERATOR::get_pfl_path(DWORD dut, DWORD scheme, DWORD memory, std::string* slot_duts,
                                            bool& dut_found, bool& card_found) {
    PGMD_ASSERT(dut < PGMD_KH_DUT_COUNT && scheme < PGMD_KH_SCHEME_COUNT && memory < PGMD_KH_MEMORY_COUNT);
    const DWORD card = get_flash_card_from_flash(long_name(PGMD_KH_FLASH_INDEX, memory));
    DWORD dut_slot = 0;
    DWORD card_slot = 0;
    const std::string project =
        get_pfl_proj(long_name(PGMD_KH_DUT_INDEX, dut), short_name(PGMD_KH_FLASH_CARD_INDEX, card),
                     short_name(PGMD_KH_FLASH_INDEX, memory), short_name(PGMD_KH_SCHEME_INDEX, scheme),
                     slot_duts, card, dut_slot, card_slot, dut_found, card_found);
    return make_folder_file(FIO_FILE_SYSTEM::get_current_directory(), project, project + k_sof_ext);
}

std::string PGMD_KH_GENERATOR::get_pfl_proj(std::string dut, std::string card_code, std::string memory,
                                            std::string scheme, std::string* slot_duts, DWORD card_index,
                                            DWORD& dut_slot, DWORD& card_slot, bool& dut_found,
                                            bool& card_found) {
    // PGMD_KH_BENCH_SLOT_COUNT marks "not found". Each slot text is compared exactly with the
    // DUT's long name and with the card's long name; the first match of each wins, an empty card
    // name never matches, and a null slot list finds neither. With the card in slot 3 and the DUT
    // in slot 1, the name is pfl_<card code>_at3_<memory>_<DUT>_at1_<scheme>.
    PGMD_ASSERT(card_index < PGMD_KH_FLASH_CARD_COUNT);
    const std::string& card_name = PGMD_KH_FLASH_CARD_LIST[card_index].name;
    dut_slot = PGMD_KH_BENCH_SLOT_COUNT;
    card_slot = PGMD_KH_BENCH_SLOT_COUNT;
    for (DWORD slot = 0; slot_duts != NULL && slot < PGMD_KH_BENCH_SLOT_COUNT; ++slot) {
        if (dut_slot == PGMD_KH_BENCH_SLOT_COUNT && slot_duts[slot] == dut) {
            dut_slot = slot;
        }
        if (card_slot == PGMD_KH_BENCH_SLOT_COUNT && !card_name.empty() && slot_duts[slot] == card_name) {
            card_slot = slot;
        }
    }
    dut_found = dut_slot < PGMD_KH_BENCH_SLOT_COUNT;
    card_found = card_slot < PGMD_KH_BENCH_SLOT_COUNT;
    if (!dut_found || !card_found) {
        return "";
    }
    return k_pfl_prefix + card_code + "_at" + std::to_string(card_slot) + "_" + memory + "_" + dut + "_at" +
           std::to_string(dut_slot) + "_" + scheme;
}

std::string PGMD_KH_GENERATOR::gen_flash_cdf(FIO_PATH sof, FIO_PATH pof, std::string flash_device,
                                             bool program) {
    // The function writes prog_flash.cdf or verify_flash.cdf into the SOF's folder from the
    // matching template. It fills in the SOF folder and name, the POF's full path and the device
    // name, and returns the cdf path, or an empty string after posting a not-started message.
    const std::string sof_dir = sof.get_directory();
    const std::string cdf = sof_dir + (program ? "prog_flash" : "verify_flash") + k_cdf_ext;
    const std::string from = get_orvant_path(PGMD_ORVANT_UNSHIPPED_DATA_PATH) + PGMD_DATA_FOLDER + "/" +
                             (program ? k_pfl_cdf : k_pfl_verify_cdf);
    if (!copy_and_convert_pof_cdf_file(from, cdf, sof_dir, sof.get_filename(),
                                       fio_get_unc_full_path(pof.str()), flash_device)) {
        pgmd_post(PGMD_COMMON_CONFIGURATION_NOT_STARTED("failed to generate " + cdf), nullptr);
        return "";
    }
    return cdf;
}
