#!/usr/bin/env python3
"""Writes the input traces and tagged debug files of the trace golden cases.

The inputs are built from TAP operations (resets, idle runs, IR and DR scans,
pauses) so that each file is easy to read here and exact on disk. The waveform
inputs (*.sigrok.vcd, *.sigrok.csv) are exports of some of those traces made by
sigrok-cli, the way a logic analyser's software writes them; without sigrok-cli
they are left as they are. Run it after changing a case, then regenerate the
golden outputs:

    python3 tests/golden/trace/make_inputs.py
    tests/golden/trace/regenerate.sh build/<folder>/cli/khbench
"""
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
INPUTS = os.path.join(HERE, "inputs")

KEYWORD = " *** PGMD JTAG DEBUG *** "

# Next TAP state by [tms], used to keep the builder's idea of the state right.
NEXT = {
    "RST": ("RTI", "RST"), "RTI": ("RTI", "DR"), "DR": ("CDR", "IR"), "CDR": ("SDR", "E1DR"),
    "SDR": ("SDR", "E1DR"), "E1DR": ("PDR", "UDR"), "PDR": ("PDR", "E2DR"), "E2DR": ("SDR", "UDR"),
    "UDR": ("RTI", "DR"), "IR": ("CIR", "RST"), "CIR": ("SIR", "E1IR"), "SIR": ("SIR", "E1IR"),
    "E1IR": ("PIR", "UIR"), "PIR": ("PIR", "E2IR"), "E2IR": ("SIR", "UIR"), "UIR": ("RTI", "DR"),
}


def bits_of(value, count):
    """The low `count` bits of `value`, first shifted (bit 0) first."""
    return [(value >> i) & 1 for i in range(count)]


class Trace:
    """A sample table. Each TCK cycle is two samples: TCK low, then TCK high."""

    def __init__(self, header="TMS TCK TDI TDO", state="RST", separator=" "):
        self.columns = [word.lower() for word in header.split()]
        self.lines = [header]
        self.state = state
        self.separator = separator
        self.tdo = 0

    def sample(self, tms, tck, tdi, tdo):
        values = {"tms": tms, "tck": tck, "tdi": tdi, "tdo": tdo}
        self.lines.append(self.separator.join(str(values[c]) for c in self.columns))

    def cycle(self, tms, tdi=0, tdo=None, tdo_at_edge=None):
        """One TCK cycle; TDO is held unless `tdo_at_edge` changes it on the rising sample."""
        if tdo is not None:
            self.tdo = tdo
        self.sample(tms, 0, tdi, self.tdo)
        edge_tdo = self.tdo if tdo_at_edge is None else tdo_at_edge
        self.sample(tms, 1, tdi, edge_tdo)
        self.tdo = edge_tdo
        self.state = NEXT[self.state][tms]

    def reset(self, edges=5):
        for _ in range(edges):
            self.cycle(1)

    def idle(self, edges):
        for _ in range(edges):
            self.cycle(0)

    def _shift(self, tdi_bits, tdo_bits, pause_after=None):
        """Shifts the bits; the last one (or bit `pause_after`) leaves Shift with TMS 1."""
        for i, bit in enumerate(tdi_bits):
            last = i == len(tdi_bits) - 1
            pause = i == pause_after and not last
            self.cycle(1 if last or pause else 0, bit, tdo_bits[i] if tdo_bits else 0)
            if pause:
                self.cycle(0)  # Pause
                self.cycle(0)  # Pause
                self.cycle(1)  # Exit2
                self.cycle(0)  # back to Shift

    def ir(self, value, count, end_idle=1):
        """Instruction scan from Run-Test/Idle (or Update) back to Run-Test/Idle."""
        self.cycle(1)  # DR
        self.cycle(1)  # IR
        self.cycle(0)  # CIR
        self.cycle(0)  # SIR
        self._shift(bits_of(value, count), None)
        self.cycle(1)  # UIR
        self.idle(end_idle)

    def dr(self, value, count, tdo_value=0, end_idle=1, pause_after=None):
        """Data scan from Run-Test/Idle (or Update) back to Run-Test/Idle."""
        self.cycle(1)  # DR
        self.cycle(0)  # CDR
        self.cycle(0)  # SDR
        self._shift(bits_of(value, count), bits_of(tdo_value, count), pause_after)
        self.cycle(1)  # UDR
        self.idle(end_idle)

    def text(self):
        return "\n".join(self.lines) + "\n"


def access(rnw, address, data):
    """35-bit DPACC/APACC scan-in word."""
    return rnw | (address << 1) | (data << 3)


def response(ack, data):
    """35-bit DPACC/APACC scan-out word."""
    return ack | (data << 3)


def write(name, text):
    with open(os.path.join(INPUTS, name), "w", newline="") as f:
        f.write(text)


def basic():
    t = Trace()
    t.reset(5)  # reset held for several edges: one STATE line
    t.idle(3)
    t.ir(0x2A5, 10, end_idle=2)
    t.dr(0x12345678, 32, tdo_value=0xCAFEF00D, end_idle=4)
    t.dr(0x5, 3, tdo_value=0x2, end_idle=0)
    t.cycle(1)  # UDR -> DR
    t.cycle(1)  # IR
    t.cycle(1)  # RST: reset after traffic
    t.idle(6)  # the trace ends in Run-Test/Idle
    return t.text()


def leave_reset():
    t = Trace()
    t.idle(2)  # TMS 0 at the first edge: no reset line
    t.dr(0x1, 1, end_idle=2)
    return t.text()


def permuted_header():
    t = Trace(header="tDo Tck TMS tdi")
    t.reset(2)
    t.idle(1)
    t.ir(0x6, 4, end_idle=1)
    t.dr(0xA5, 8, tdo_value=0x3C, end_idle=1)
    return t.text()


def header_upper_reversed():
    t = Trace(header="tdo tdi tck tms")
    t.reset(1)
    t.idle(2)
    return t.text()


def lower_start_spacing():
    """Starts in Run-Test/Idle (start state given as 'rti'), tabs, runs of blanks, blank lines, CRLF."""
    t = Trace(state="RTI", separator="\t")
    t.idle(2)
    t.dr(0x3, 2, tdo_value=0x1, end_idle=3)
    lines = t.lines
    lines[1] = "  " + lines[1].replace("\t", "   ") + "   "
    out = []
    for i, line in enumerate(lines):
        out.append(line)
        if i in (0, 3, 7):
            out.append("")
            out.append(" \t ")
    return "\r\n".join(out) + "\r\n"


def pause_scan():
    t = Trace()
    t.reset(1)
    t.idle(1)
    t.dr(0xF0F0F, 20, tdo_value=0x12345, pause_after=7)
    t.ir(0x1B, 5, end_idle=2)
    return t.text()


def long_scans():
    t = Trace()
    t.reset(1)
    t.idle(1)
    t.ir((1 << 70) - 3, 70)
    t.dr(0x123456789ABCDEF0123456789ABCDEF, 125, tdo_value=(1 << 124) | 0xF00D, end_idle=1)
    t.dr((1 << 64) - 1, 64, tdo_value=0x8000000000000001, end_idle=1)
    t.dr(0x1FFFFFFFFFFFFFFFF, 65, tdo_value=0x10000000000000000, end_idle=1)
    t.dr(1, 1, tdo_value=1, end_idle=1)
    return t.text()


def udr_without_shift():
    t = Trace()
    t.reset(1)
    t.idle(1)
    for tms in (1, 0, 1, 1, 0):  # DR, CDR, E1DR, UDR, RTI: no Shift-DR edge
        t.cycle(tms)
    t.cycle(1)  # DR
    t.cycle(1)  # IR
    t.cycle(0)  # CIR
    t.cycle(1)  # E1IR
    t.cycle(1)  # UIR without Shift-IR
    t.cycle(0)
    return t.text()


def first_sample_high():
    """The first sample has TCK high: it is not an edge."""
    t = Trace()
    t.sample(1, 1, 0, 0)
    t.sample(1, 0, 0, 0)
    t.sample(1, 1, 0, 0)
    t.sample(0, 0, 0, 0)
    t.sample(0, 1, 0, 0)
    return t.text()


def tdo_toggle():
    """A DR scan whose TDO changes at the rising edges."""
    t = Trace()
    t.reset(1)
    t.idle(1)
    t.cycle(1)  # DR
    t.cycle(0)  # CDR
    t.cycle(0)  # SDR
    t.cycle(0, 1, tdo=0, tdo_at_edge=1)
    t.cycle(0, 0, tdo=1, tdo_at_edge=1)
    t.cycle(0, 1, tdo=1, tdo_at_edge=0)
    t.cycle(1, 1, tdo=0, tdo_at_edge=1)
    t.cycle(1, tdo=1)  # UDR
    t.cycle(0, tdo=1)
    return t.text()


def debug_small():
    t = Trace()
    t.reset(2)
    t.idle(1)
    t.ir(0xA, 4, end_idle=1)
    t.dr(0x6, 3, tdo_value=0x5, end_idle=1)
    return t.text()


def armcs_session():
    t = Trace()
    t.reset(1)
    t.idle(1)
    t.ir(14, 4)  # IDCODE
    t.dr(0, 32, tdo_value=0x1BA0477, end_idle=1)
    t.ir(10, 4)  # DPACC
    t.dr(access(0, 2, 0x000000F0), 35, tdo_value=response(2, 0))  # write SELECT: port 0, bank 15
    t.dr(access(1, 3, 0), 35, tdo_value=response(2, 0x12345678))  # read RDBUF
    t.dr(access(1, 2, 0), 35, tdo_value=response(2, 0x000000F0))  # read SELECT: no selection change
    t.dr(access(0, 1, 0x50000000), 35, tdo_value=response(1, 0))  # write DP CSW, WAIT: status 0
    t.dr(access(1, 0, 0), 35, tdo_value=response(4, 0))  # unknown register
    t.dr(0x12345678, 32)  # 32 bits after DPACC: bare newline
    t.ir(11, 4)  # APACC, bank 15
    t.dr(access(1, 3, 0), 35, tdo_value=response(2, 0x24770011))  # IDR
    t.dr(access(1, 0, 0), 35, tdo_value=response(2, 0))  # unknown in bank 15
    t.ir(10, 4)
    t.dr(access(0, 2, 0x00000000), 35, tdo_value=response(2, 0))  # SELECT port 0 bank 0
    t.ir(11, 4)
    t.dr(access(0, 0, 0x23000012), 35, tdo_value=response(2, 0))  # Port CSW
    t.dr(access(0, 1, 0x20000000), 35, tdo_value=response(2, 0))  # TAR
    t.dr(access(1, 3, 0), 35, tdo_value=response(2, 0xDEADBEEF))  # DRW
    t.dr(access(1, 2, 0), 35, tdo_value=response(2, 0))  # unknown
    t.ir(10, 4)
    t.dr(access(0, 2, 0x01000020), 35, tdo_value=response(2, 0))  # SELECT port 1 bank 2
    t.ir(11, 4)
    t.dr(access(1, 3, 0), 35, tdo_value=response(2, 0))  # other port: unknown
    t.ir(0x1F, 5)  # 5-bit IR: bare newline, APACC stays selected
    t.dr(access(1, 1, 0), 35, tdo_value=response(2, 0))
    t.ir(15, 4)  # BYPASS
    t.dr(access(1, 1, 0), 35)  # bare newline
    t.ir(8, 4)  # ABORT
    t.dr(access(0, 0, 1), 35)  # bare newline
    t.ir(9, 4)  # UNKNOWN IR clears every flag
    t.dr(access(1, 1, 0), 35)
    t.dr(0, 32)
    return t.text()


def armcs_fresh_apacc():
    """APACC traffic in a fresh process before any SELECT write: names are unknown."""
    t = Trace()
    t.reset(1)
    t.idle(1)
    t.ir(11, 4)
    t.dr(access(1, 3, 0), 35, tdo_value=response(2, 0x11))
    t.dr(access(0, 0, 0x22), 35, tdo_value=response(2, 0))
    return t.text()


def unstable_tms():
    t = Trace()
    t.reset(1)
    t.sample(1, 0, 0, 0)
    t.sample(0, 1, 0, 0)  # TMS changes with the rising edge
    t.sample(0, 0, 0, 0)
    return t.text()


def unstable_tdi():
    t = Trace()
    t.reset(1)
    t.idle(1)
    t.sample(0, 0, 0, 0)
    t.sample(0, 1, 1, 0)  # TDI changes with the rising edge
    return t.text()


def bad_sample(line):
    t = Trace()
    t.reset(1)
    t.lines.append(line)
    t.cycle(1)
    return t.text()


def tagged(states, tdis, tdos=None, noise=True):
    tdos = tdos or [0] * len(states)
    lines = ["TMS position is at column 0"] if noise else []
    for s, i, o in zip(states, tdis, tdos):
        lines.append(f"{KEYWORD}{s} {i} {o}")
        if noise and s == "UDR":
            lines.append("SDR 2 TDI (1)  TDO (0);")
    return "\n".join(lines) + "\n"


def sigrok_export(trace_name, name, output, header=None):
    """Exports inputs/TRACE_NAME with sigrok-cli (its CSV input) into inputs/NAME.

    `output` is sigrok's output module with options ("vcd", "csv:time=true:label=channel");
    `header` renames the trace's columns first. sigrok stamps each export with the date."""
    if shutil.which("sigrok-cli") is None:
        print(f"sigrok-cli is not installed: {name} left as it is")
        return
    with open(os.path.join(INPUTS, trace_name)) as f:
        lines = f.read().splitlines()
    if header:
        lines[0] = header
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "trace.txt")
        with open(source, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["sigrok-cli", "-i", source, "-I", "csv:column_separator= :header=true:samplerate=1000000",
                        "-O", output, "-o", os.path.join(INPUTS, name)], check=True, capture_output=True)


def main():
    os.makedirs(INPUTS, exist_ok=True)
    write("basic.trace", basic())
    write("leave_reset.trace", leave_reset())
    write("permuted_header.trace", permuted_header())
    write("header_upper_reversed.trace", header_upper_reversed())
    write("lower_start_spacing.trace", lower_start_spacing())
    write("pause_scan.trace", pause_scan())
    write("long_scans.trace", long_scans())
    write("udr_without_shift.trace", udr_without_shift())
    write("first_sample_high.trace", first_sample_high())
    write("tdo_toggle.trace", tdo_toggle())
    write("debug_small.trace", debug_small())
    write("armcs_session.trace", armcs_session())
    write("armcs_fresh_apacc.trace", armcs_fresh_apacc())
    write("unstable_tms.trace", unstable_tms())
    write("unstable_tdi.trace", unstable_tdi())
    write("empty.trace", "")
    write("blank_lines.trace", "\n   \n\t\n\n")
    write("header_only.trace", "\n  TMS TCK TDI TDO  \n\n")
    write("header_five_tokens.trace", "TMS TCK TDI TDO X\n0 0 0 0\n")
    write("header_misspelt.trace", "TMS TCK TDI TD0\n0 0 0 0\n")
    write("header_duplicate.trace", "TMS TMS TDI TDO\n0 0 0 0\n")
    write("sample_three_tokens.trace", bad_sample("1 0 1"))
    write("sample_bad_value.trace", bad_sample("1 0 2 0"))
    write("sample_two_digit_token.trace", bad_sample("1 0 01 0"))
    write("sample_six_tokens.trace", bad_sample("1 0 1 0 1 1"))
    # Tagged debug files for the raw extraction.
    states = ["RST", "RST", "RTI", "DR", "CDR", "SDR", "SDR", "E1DR", "UDR", "RTI"]
    write("raw_ten.tagged", tagged(states, [0, 0, 0, 0, 0, 1, 0, 1, 0, 0]))
    write("raw_nine.tagged", tagged(states[:9], [1, 0, 1, 0, 1, 0, 1, 0, 1]))
    write("raw_single_rti.tagged", f"{KEYWORD}RTI 1 0\n")
    write("raw_lower_case.tagged", f"{KEYWORD}rti 1 0\n{KEYWORD}dr\t0\t1\n")
    write("raw_prefixed.tagged", f"x{KEYWORD}RTI 1 0\nnoise\n{KEYWORD}RTI 0 0\n")
    write("raw_keyword_error.tagged", f"{KEYWORD}RTI 1 0\n{KEYWORD}RTI 1\n")
    write("raw_bad_state.tagged", f"{KEYWORD}XYZ 1 0\n")
    write("raw_bad_bit.tagged", f"{KEYWORD}RTI 1 2\n")
    write("raw_none.tagged", "TMS position is at column 0\nSTATE (RESET);\n")
    write("raw_first_unreachable.tagged", tagged(["DR", "CDR", "SDR"], [0, 0, 0], noise=False))
    write("raw_later_unreachable.tagged", tagged(["RTI", "RTI", "SDR"], [0, 0, 0], noise=False))
    write("raw_unreachable_then_bad.tagged", f"{KEYWORD}DR 0 0\n{KEYWORD}CDR 0 9\n")
    # Waveform files as logic analysers' software writes them.
    sigrok_export("basic.trace", "basic.sigrok.vcd", "vcd")
    sigrok_export("basic.trace", "basic.sigrok.csv", "csv")
    sigrok_export("armcs_session.trace", "armcs_session.sigrok.csv", "csv:time=true:label=channel")
    sigrok_export("basic.trace", "renamed.sigrok.vcd", "vcd", header="JTAG_TMS JTAG_TCK JTAG_TDI JTAG_TDO")
    write("vcd_tms_at_edge.vcd", "$timescale 1 us $end\n$var wire 1 ! tck $end\n$var wire 1 \" tms $end\n"
          "$var wire 1 # tdi $end\n$var wire 1 $ tdo $end\n$enddefinitions $end\n"
          "#0 0! 1\" 0# 0$\n#1 1!\n#2 0!\n#3 1! 0\"\n")
    write("csv_bad_value.csv", "; Channels (4/4): TMS, TCK, TDI, TDO\nlogic,logic,logic,logic\n1,0,0,0\n1,1,0,2\n")


if __name__ == "__main__":
    main()
