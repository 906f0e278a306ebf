// Fuzz target of the SVF reader and the statement machine: any bytes as an SVF file.
// No input may crash, leak, trip the sanitizers or hang; and the check pass (values
// checked, not kept; no target) must agree with a play (values kept, a target that
// answers TDO from its TDI) on whether the file is valid: the check pass is what keeps
// a bad file away from the bench, so it has to find every error the play would.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_svf_reader -max_total_time=60 fuzz/svf/corpus_svf_reader
#include "fuzz_support.h"

#include "svf.h"
#include "svf_machine.h"
#include "svf_reader.h"

#include "tpc/tpc_bits.h"

namespace {

// Answers TDO with each cycle's TDI (a wire) and gives up after a number of streams,
// so that a file asking for billions of cycles ends quickly.
class WIRE_TARGET : public SVF_TARGET {
public:
    bool clock(const uint8_t*, const uint8_t* tdi, uint64_t cycles, uint8_t* tdo) override {
        if (++m_calls > 8) {
            return false;
        }
        if (tdo) {
            tpc_copy_bits(tdo, 0, tdi, 0, cycles);
        }
        return true;
    }
    void wait(double) override {}
    std::string error() const override { return "gave up"; }

private:
    int m_calls = 0; // streams clocked
};

SVF_RESULT run(const std::string& path, SVF_TARGET* target) {
    SVF_PLAY_SETTINGS settings;
    settings.path = path;
    settings.keep_going = true;
    SVF_READER reader(path, target != nullptr);
    SVF_MACHINE machine(target, reader, settings);
    SVF_STATEMENT statement;
    while (reader.next(statement)) {
        if (!machine.execute(statement)) {
            return machine.result();
        }
    }
    if (!reader.error().empty()) {
        return SVF_RESULT::INVALID_FILE;
    }
    machine.finish();
    return machine.result();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz_temp_folder("svf") + "/input.svf";
    fuzz_write_file(path, data, size);
    const bool checked = run(path, nullptr) != SVF_RESULT::INVALID_FILE;
    WIRE_TARGET target;
    const SVF_RESULT played = run(path, &target);
    // A play that the target ended early proves nothing about the rest of the file.
    if (played != SVF_RESULT::BENCH_ERROR && checked != (played != SVF_RESULT::INVALID_FILE)) {
        std::fprintf(stderr, "the check pass says the file is %s, the play says it is %s\n",
                     checked ? "valid" : "invalid", played == SVF_RESULT::INVALID_FILE ? "invalid" : "valid");
        std::abort();
    }
    return 0;
}
