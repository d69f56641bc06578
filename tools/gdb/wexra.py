# gdb helpers for wexra-sim, where every board runs its own copy of the
# firmware image, so a breakpoint on a firmware function has a location in
# each copy.
#
#   (gdb) source tools/gdb/wexra.py
#   (gdb) break wexra_sim_boards_loaded     # every copy is loaded here
#   (gdb) run
#   (gdb) wexra-break B demo_wexra_int_pass # in B's copy only
#   (gdb) continue
#
# wexra-sim keeps the path each board's copy was loaded by (/proc/PID/fd/N)
# in wexra_sim_board_images, by the board's letter.
import gdb


def board_image(board):
    if len(board) != 1 or not "A" <= board <= "Z":
        raise gdb.GdbError("wexra: a board is a letter A to Z, not %r" % board)
    # Read without debug information as well: an array of 26 char pointers.
    images = gdb.parse_and_eval("(const char **)&wexra_sim_board_images")
    p = images[ord(board) - ord("A")]
    if int(p) == 0:
        raise gdb.GdbError("wexra: no board %s (or its firmware is not loaded yet: "
                           "break wexra_sim_boards_loaded, run)" % board)
    return p.string()


class WexraImage(gdb.Command):
    """wexra-image BOARD: the path BOARD's firmware copy was loaded by."""

    def __init__(self):
        super().__init__("wexra-image", gdb.COMMAND_DATA)

    def invoke(self, arg, from_tty):
        print(board_image(arg.strip()))


class WexraBreak(gdb.Command):
    """wexra-break BOARD LOCATION: a breakpoint at LOCATION in BOARD's firmware copy only."""

    def __init__(self):
        super().__init__("wexra-break", gdb.COMMAND_BREAKPOINTS)

    def invoke(self, arg, from_tty):
        parts = arg.split(None, 1)
        if len(parts) != 2:
            raise gdb.GdbError("usage: wexra-break BOARD LOCATION")
        image = board_image(parts[0])
        bp = gdb.Breakpoint(parts[1])
        kept = 0
        for loc in bp.locations:
            mine = gdb.solib_name(loc.address) == image
            loc.enabled = mine
            kept += 1 if mine else 0
        if kept == 0:
            bp.delete()
            raise gdb.GdbError("wexra: %s is not in board %s's firmware" % (parts[1], parts[0]))
        print("Breakpoint %d: %s in board %s's firmware (%s), %d location(s)"
              % (bp.number, parts[1], parts[0], image, kept))


WexraImage()
WexraBreak()
