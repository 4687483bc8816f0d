"""QEMU scenarios of the display: the menu, the license pages and a started tool at the three GPU
start resolutions, each with mode 5 of the start-up mode's size (100x31) and of another (80x25).
They check the serial copy of the screen, the graphics screendumps pixel by pixel, and what the
started tool and the final reset are handed. Joined to scenarios.SCENARIOS."""

from scenarios import (DEMO_TREE, FAMILY_000, KEY_ENTER, KEY_F6, KEY_UP, LOG_STICK, VDI_CHOSEN, ConsoleHas,
                       ConsoleLacks, LogContains, Scenario, Screendump, Send, Snapshot, Wait, exit_then_reset,
                       log_block)
from scenarios import BOTH_FIRMWARES, ConsoleHasStartupModes, Firmware  # the firmware axis
from screendump import BLACK, CELL_HEIGHT, CELL_WIDTH, Picture, cell_colours, inside
from product import (HANDED_CONSOLE, LICENSE_ENTRY, LICENSE_PAGE_1, OTHER_LICENSES_ENTRY, PRESS_TO_RETURN,
                     RECOVERY_ENTRY_WIRED, TITLE, VDI_ENTRY, VDI_RETURNS, VDI_STARTED)

HIGHLIGHT, NORMAL = 0x7F, 0x71
WHITE, BLUE = (255, 255, 255), (0, 0, 152)
# Family 000 without the service entry: four entries, so the box is 70 x 22 cells.
ENTRIES = [RECOVERY_ENTRY_WIRED, VDI_ENTRY, LICENSE_ENTRY,
           OTHER_LICENSES_ENTRY]
BOX_WIDTH, BOX_HEIGHT = 70, len(ENTRIES) + 18
MODE5_DISPLAY = (1024, 600)  # GOP mode 5 on this GPU
# On today's EDK II too: the menu at each start resolution's layout (its start-up text mode differs
# at 1024x600), and the VDI tool handed the start-up modes where mode 5 is of another size.
ON_BOTH_FIRMWARES = ["display-screens-1280x800-mode5-100x31", "display-screens-1024x600-mode5-100x31",
                     "display-vdi-1360x768-mode5-80x25"]

# GPU start resolution -> its GOP mode number on this firmware.
RESOLUTIONS = {"1280x800": 12, "1360x768": 15, "1024x600": 5}

# Mode 5's size -> where the box stands in its text grid (column, row of the top left corner).
MODE5_BOX = {"100x31": (15, 4), "80x25": (5, 1)}

# Where the box's top left corner is on the GOP mode 5 picture: the graphics console centres its
# text grid of 8 x 19 pixel cells on the start resolution, not on the mode 5 display, so away from
# 1024x600 the box is offset right and down (by half the difference of the two resolutions).
# Reconnecting the graphics console after the switch gives no other layout: on start it sets the
# GOP back to the start resolution.
BOX_PIXEL = {
    ("1280x800", "100x31"): (360, 181), ("1280x800", "80x25"): (360, 181),
    ("1360x768", "100x31"): (400, 165), ("1360x768", "80x25"): (400, 165),
    ("1024x600", "100x31"): (232, 81), ("1024x600", "80x25"): (232, 81),
}


class ScreenAt:
    """Snapshot Name shows Text starting at (Column, Row), in UEFI attribute Attr when given."""

    def __init__(self, name, text, column, row, attr=None):
        self.name, self.text, self.column, self.row, self.attr = name, text, column, row, attr

    def check(self, r):
        screen = r.screens.get(self.name)
        if screen is None:
            return False, f"no snapshot {self.name!r}"
        found = screen.find(self.text, self.row, self.attr)
        return found is not None and found[1] == self.column, \
            f"snapshot {self.name!r}: {self.text!r} at {found}, not at row {self.row} column {self.column}"


class PictureSize:
    def __init__(self, name, size):
        self.name, self.size = name, size

    def check(self, r):
        path = r.screendumps.get(self.name)
        if path is None:
            return False, f"no screendump {self.name!r}"
        p = Picture(path)
        return (p.width, p.height) == self.size, f"screendump {self.name!r} is {p.width}x{p.height}, not {self.size}"


class BoxOnPicture:
    """The menu box on screendump Name: the display in GOP mode 5, the box's cells (frame and grey
    interior) drawn from pixel Origin on, black around it, and the title and the highlighted entry
    in white, a normal entry in blue."""

    def __init__(self, name, origin):
        self.name, self.origin = name, origin

    def rect(self, column, row):
        x, y = self.origin[0] + column * CELL_WIDTH, self.origin[1] + row * CELL_HEIGHT
        return x, y, x + CELL_WIDTH, y + CELL_HEIGHT

    def check(self, r):
        path = r.screendumps.get(self.name)
        if path is None:
            return False, f"no screendump {self.name!r}"
        p = Picture(path)
        if (p.width, p.height) != MODE5_DISPLAY:
            return False, f"screendump {self.name!r} is {p.width}x{p.height}: the display is not in GOP mode 5"
        problems = []
        for row in range(BOX_HEIGHT):
            for column in range(BOX_WIDTH):
                rect = self.rect(column, row)
                if not inside(p, rect):
                    problems.append(f"box cell ({column},{row}) off the picture")
                elif cell_colours(p, rect) == {BLACK}:
                    problems.append(f"box cell ({column},{row}) black")
        around = [(-1, row) for row in range(BOX_HEIGHT)] + [(BOX_WIDTH, row) for row in range(BOX_HEIGHT)] + \
                 [(column, -1) for column in range(BOX_WIDTH)]
        for column, row in around:
            rect = self.rect(column, row)
            if inside(p, rect) and cell_colours(p, rect) != {BLACK}:
                problems.append(f"cell ({column},{row}) next to the box is not black")
        title_column = (BOX_WIDTH - len(TITLE)) // 2
        expect = [("title", title_column, 1, len(TITLE), WHITE, None),
                  ("highlighted entry", 1, 3, len(ENTRIES[0]), WHITE, None),
                  ("second entry", 1, 4, len(ENTRIES[1]), BLUE, WHITE)]
        for what, column, row, length, wanted, unwanted in expect:
            colours = set()
            for k in range(length):
                colours |= cell_colours(p, self.rect(column + k, row))
            if wanted not in colours or (unwanted is not None and unwanted in colours):
                problems.append(f"{what} on box row {row} is not drawn in {wanted}")
        if problems:
            return False, f"screendump {self.name!r}, box from pixel {self.origin}: " + "; ".join(problems[:6])
        return True, ""


def menu_checks(name, mode5):
    """The menu as the serial copy shows it on this mode 5, first entry highlighted."""
    x, y = MODE5_BOX[mode5]
    checks = [ScreenAt(name, "/" + "-" * (BOX_WIDTH - 2) + "\\", x, y),
              ScreenAt(name, TITLE, x + (BOX_WIDTH - len(TITLE)) // 2, y + 1, HIGHLIGHT),
              ScreenAt(name, ENTRIES[0], x + 1, y + 3, HIGHLIGHT)]
    checks += [ScreenAt(name, text, x + 1, y + 3 + i, NORMAL) for i, text in enumerate(ENTRIES) if i > 0]
    return checks


def handed_over(prefix, resolution):
    """The console shows Prefix and the start-up modes, as a started image or the reset finds them
    (the text mode is the firmware's: scenarios.startup_text_mode)."""
    return ConsoleHasStartupModes(prefix + "{text}, " + f"graphics mode {RESOLUTIONS[resolution]} ({resolution})",
                                  resolution)


def screens(resolution, mode5):
    """Menu, a license page, the menu again: on the serial copy and on the picture."""
    origin = BOX_PIXEL[(resolution, mode5)]
    name = f"display-screens-{resolution}-mode5-{mode5}"
    return Scenario(
        name=name,
        machine=FAMILY_000.but(gpu_resolution=resolution, mode5=mode5),
        firmware=Firmware(vintages=BOTH_FIRMWARES if name in ON_BOTH_FIRMWARES else None),
        stick=LOG_STICK,
        steps=[
            Wait(TITLE), Snapshot("menu"), Screendump("menu"),
            Send(KEY_UP), Send(KEY_UP), Send(KEY_ENTER),
            Wait(LICENSE_PAGE_1), Send(b"n"),
            Wait(TITLE), Snapshot("menu-again"), Screendump("menu-again"),
            Send(KEY_F6),
        ],
        checks=menu_checks("menu", mode5) + menu_checks("menu-again", mode5) + [
            BoxOnPicture("menu", origin),
            BoxOnPicture("menu-again", origin),
            ConsoleLacks("SetMode 5 Failed"),
            LogContains(log_block("DEBUG: UefiMain(): User selected bootoption = [5]\r\n"), "license choice"),
            handed_over("LAUNCHER: reset sees ", resolution),
            *exit_then_reset(45),
        ],
    )


def vdi(resolution, mode5):
    """The VDI tool is handed the start-up modes; the menu comes back on mode 5 afterwards."""
    name = f"display-vdi-{resolution}-mode5-{mode5}"
    return Scenario(
        name=name,
        machine=FAMILY_000.but(gpu_resolution=resolution, mode5=mode5),
        firmware=Firmware(vintages=BOTH_FIRMWARES if name in ON_BOTH_FIRMWARES else None),
        server=DEMO_TREE,
        steps=[
            *VDI_CHOSEN, Wait(VDI_STARTED, timeout=45), Wait(PRESS_TO_RETURN),
            Screendump("tool"), Send(b" "),
            Wait(TITLE), Snapshot("menu-again"), Screendump("menu-again"),
            Send(KEY_F6),
        ],
        checks=menu_checks("menu-again", mode5) + [
            handed_over(HANDED_CONSOLE, resolution),
            PictureSize("tool", tuple(int(v) for v in resolution.split("x"))),
            BoxOnPicture("menu-again", BOX_PIXEL[(resolution, mode5)]),
            ConsoleHas(VDI_RETURNS),
            handed_over("LAUNCHER: reset sees ", resolution),
            *exit_then_reset(55),
        ],
    )


SCENARIOS = [make(resolution, mode5) for make in (screens, vdi) for resolution in RESOLUTIONS for mode5 in MODE5_BOX]
