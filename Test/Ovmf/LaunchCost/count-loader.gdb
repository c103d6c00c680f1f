# gdb commands that count, from outside the guest, the instructions
# CorvaneLoader's own code executes in one launch in OVMF (sourced by
# Tools/launch-cost.sh; QEMU waits for gdb with -S).
#
#   corvane-count PORT   connects to QEMU's gdb server on localhost:PORT,
#                        runs the guest to the loader's first store to its
#                        platform register (0xFE00D5FB), and from there
#                        single-steps every instruction of the loader's
#                        image until the loader returns. A call that leaves
#                        the image runs at full speed to its return address
#                        and counts as one instruction; what the firmware
#                        runs meanwhile (the payload too) is not counted.
#                        The straight-line code from the entry point to the
#                        store is counted from the image's own bytes. Prints
#                        "LOADER-INSTRUCTIONS N calls C image BASE
#                        repeated-steps R" and leaves the guest running.
#
# QEMU steps with interrupts masked, so no interrupt handler runs in a
# step; a notify function of the loader that the firmware calls inside one
# of those calls (its ready-to-boot member) is not counted.

python
import gdb

def corvane_count():
    inferior = gdb.selected_inferior()
    def read(address, size):
        return int.from_bytes(bytes(inferior.read_memory(address, size)), "little")
    pc = int(gdb.parse_and_eval("$pc"))
    base = pc & ~0xFFF
    while read(base, 2) != 0x5A4D:
        base -= 0x1000
    pe = base + read(base + 0x3C, 4)
    entry = base + read(pe + 0x28, 4)
    end = base + read(pe + 0x50, 4)
    arch = gdb.selected_frame().architecture()
    # From the entry to the store: no branch, ending where the guest stopped.
    count = 0
    address = entry
    while address < pc:
        instruction = arch.disassemble(address)[0]
        if instruction["asm"].split()[0].startswith(("j", "call", "ret")):
            raise gdb.GdbError("a branch at 0x%x before the register store" % address)
        address += instruction["length"]
        count += 1
    if address != pc:
        raise gdb.GdbError("the register store does not end at 0x%x" % pc)
    calls = 0
    repeats = 0
    while base <= pc < end:
        instruction = arch.disassemble(pc)[0]
        mnemonic = instruction["asm"].split()[0]
        gdb.execute("stepi", to_string=True)
        after = int(gdb.parse_and_eval("$pc"))
        # Now and then QEMU ends a step before the instruction ran; the
        # loader's image has no instruction that leaves the pc in place
        # (no string instruction, no jump to itself), so that step is
        # taken again.
        if after == pc:
            repeats += 1
            continue
        count += 1
        # A step ends at the next instruction or at a branch's target;
        # anywhere else it ran more than one, and the count is not exact.
        following = pc + instruction["length"]
        target = instruction["asm"].split()[-1]
        targets = {following}
        if mnemonic.startswith("j") and target.startswith("0x"):
            targets = {int(target, 16)} if mnemonic == "jmp" else {following, int(target, 16)}
        if base <= after < end:
            if after not in targets and not mnemonic.startswith(("call", "ret")):
                raise gdb.GdbError("a step from 0x%x (%s) ended at 0x%x" % (pc, instruction["asm"], after))
            pc = after
            continue
        if mnemonic.startswith("call"):
            calls += 1
            gdb.execute("tbreak *0x%x" % (pc + instruction["length"]), to_string=True)
            gdb.execute("continue", to_string=True)
            after = int(gdb.parse_and_eval("$pc"))
        elif not mnemonic.startswith("ret"):
            raise gdb.GdbError("left the image at 0x%x (%s) to 0x%x" % (pc, instruction["asm"], after))
        pc = after
    print("LOADER-INSTRUCTIONS %d calls %d image 0x%x repeated-steps %d" % (count, calls, base, repeats))
end

define corvane-count
  set pagination off
  set confirm off
  target remote localhost:$arg0
  awatch *(unsigned char *) 0xFE00D5FB
  continue
  delete
  python corvane_count()
  detach
  quit
end
