# gdb commands for debugging CorvaneLoader in QEMU (see docs/Debugging.md).
#
#   corvane-attach SYMBOLS   connects to QEMU's gdb server on localhost:1234,
#                            runs the guest until the loader's first action
#                            and loads SYMBOLS (a Name.debug file) at the
#                            address where the firmware put the image.
#
# The first thing every launch does is a one-byte store to the platform
# register at 0xFE00D5FB, so an access watchpoint there stops the guest
# inside the loader whatever its load address (a plain write watchpoint
# would not stop: nothing decodes the address, so the value never changes).
# From the stopping point the image's headers are found at the nearest
# lower page that starts with "MZ"; the entry point in those headers against
# the entry symbol of SYMBOLS gives the distance by which the firmware moved
# the image.

python
import gdb
from gdb.unwinder import Unwinder, register_unwinder


class CorvaneFrameId:
    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class CorvaneFramePointerUnwinder(Unwinder):
    """Walks the frame-pointer chain through the loader's functions.

    The image carries no unwind data gdb can read, so gdb alone cannot find
    a caller. CorvaneLoaderDebug is built with frame pointers: each function
    starts with push %rbp; sub $Size,%rsp; lea Offset(%rsp),%rbp, so past
    that prologue the caller's rbp is at rbp - Offset + Size and the return
    address 8 bytes above it. Functions without that prologue (those of the
    optimised image) are left to gdb.
    """

    def __init__(self):
        super().__init__("corvane-frame-pointer")
        self.image_start = 0
        self.image_end = 0

    @staticmethod
    def parse_prologue(code):
        """(Size, Offset, prologue length) or None."""
        if code[0] != 0x55 or code[1:3] not in (b"\x48\x83", b"\x48\x81") or code[3] != 0xEC:
            return None
        if code[2] == 0x83:
            size, at = code[4], 5
        else:
            size, at = int.from_bytes(code[4:8], "little"), 8
        if code[at:at + 4] == b"\x48\x8d\x6c\x24":
            return size, code[at + 4], at + 5
        if code[at:at + 4] == b"\x48\x8d\xac\x24":
            return size, int.from_bytes(code[at + 4:at + 8], "little"), at + 8
        return None

    def __call__(self, pending_frame):
        pc = int(pending_frame.read_register("rip"))
        if not self.image_start <= pc < self.image_end:
            return None
        block = gdb.block_for_pc(pc)
        if block is None or block.function is None:
            return None
        start = int(block.function.value().address)
        memory = gdb.selected_inferior()
        prologue = self.parse_prologue(bytes(memory.read_memory(start, 16)))
        if prologue is None:
            return None
        size, offset, length = prologue
        if pc == start:
            # Nothing pushed yet: the return address is on top of the stack.
            saved_rbp_at = int(pending_frame.read_register("rsp")) - 8
            caller_rbp = int(pending_frame.read_register("rbp"))
        elif pc >= start + length:
            saved_rbp_at = int(pending_frame.read_register("rbp")) - offset + size
            caller_rbp = int.from_bytes(bytes(memory.read_memory(saved_rbp_at, 8)), "little")
        else:
            return None
        return_address = int.from_bytes(bytes(memory.read_memory(saved_rbp_at + 8, 8)), "little")
        caller_rsp = saved_rbp_at + 16
        info = pending_frame.create_unwind_info(CorvaneFrameId(gdb.Value(caller_rsp), gdb.Value(start)))
        info.add_saved_register("rip", gdb.Value(return_address))
        info.add_saved_register("rsp", gdb.Value(caller_rsp))
        info.add_saved_register("rbp", gdb.Value(caller_rbp))
        return info


corvane_unwinder = CorvaneFramePointerUnwinder()
register_unwinder(None, corvane_unwinder, replace=True)
end

define corvane-attach
  set pagination off
  set confirm off
  target remote localhost:1234
  awatch *(unsigned char *) 0xFE00D5FB
  continue
  delete
  set $CorvaneBase = (unsigned long long) $pc & ~0xfffULL
  while *(unsigned short *) $CorvaneBase != 0x5a4d
    set $CorvaneBase = $CorvaneBase - 0x1000
  end
  set $CorvanePe = $CorvaneBase + *(unsigned int *) ($CorvaneBase + 0x3c)
  set $CorvaneEntry = $CorvaneBase + *(unsigned int *) ($CorvanePe + 0x28)
  set $CorvaneSize = *(unsigned int *) ($CorvanePe + 0x50)
  symbol-file $arg0
  set $CorvaneOffset = $CorvaneEntry - (unsigned long long) &LoaderEntryPoint
  symbol-file
  add-symbol-file $arg0 -o $CorvaneOffset
  python corvane_unwinder.image_start = int(gdb.parse_and_eval("$CorvaneBase"))
  python corvane_unwinder.image_end = corvane_unwinder.image_start + int(gdb.parse_and_eval("$CorvaneSize"))
  flushregs
  printf "CorvaneLoader image at 0x%llx, symbols moved by 0x%llx\n", $CorvaneBase, $CorvaneOffset
  set confirm on
end

document corvane-attach
Attach to QEMU, stop at the loader's first action, load its symbols.
Usage: corvane-attach path/to/CorvaneLoaderDebug.debug (or CorvaneLoader.debug)
end
