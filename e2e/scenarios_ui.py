"""QEMU scenarios of the console screens: the menu each machine family gets, moving the highlight,
the footer help, F6, and the license pages paged with Y. Joined to scenarios.SCENARIOS."""

from scenarios import (KEY_DOWN, KEY_ENTER, KEY_F6, KEY_UP, Machine, Scenario, ScreenHas, ScreenLacks, Screendump,
                       Send, Snapshot, Wait)
from scenarios import BOTH_FIRMWARES, Firmware  # the firmware axis
from product import (LICENSE_ENTRY, LICENSE_PAGE_1, LICENSE_PROMPT, OTHER_LICENSES_ENTRY, OTHER_LICENSES_PAGE_1,
                     RECOVERY_ENTRY, RECOVERY_ENTRY_WIRED, REFRESH_ENTRY, SERVICE_ENTRY, TITLE, VDI_ENTRY)
from scenarios import EXIT_THROUGH_MENU, exit_then_reset

HELP_RECOVERY = "Please have your customer key ready prior to clicking the link."
HELP_SERVICE = "Select for Orvane BIOS Depot Service."
HELP_LICENSE = "Read Software License terms and conditions."
HIGHLIGHT, NORMAL = 0x7F, 0x71

# On the launcher's 100x31 mode 5 the box is 70 columns wide; with n entries it starts on row
# (31 - (n + 18)) / 2 and its help line is the last row inside it.
def help_row(entries):
    return (31 - (entries + 18)) // 2 + entries + 16


SCENARIOS = [
    # Family Z7M with the service entry: wireless recovery, service, firmware refresh and the two
    # license entries. Down and Up move the highlight and the help line; Up on the first entry wraps.
    Scenario(
        name="menu-z7m-keys",
        machine=Machine(lbs="0101"),
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        steps=[
            Wait(TITLE), Snapshot("open"),
            Send(KEY_DOWN), Wait(HELP_SERVICE), Snapshot("down"),
            Send(KEY_UP), Wait(HELP_RECOVERY), Snapshot("up"),
            Send(KEY_UP), Wait(HELP_LICENSE), Snapshot("wrapped"),
            Send(KEY_F6),
        ],
        checks=[
            ScreenHas("open", TITLE, row=5, attr=HIGHLIGHT),
            ScreenHas("open", RECOVERY_ENTRY, row=7, attr=HIGHLIGHT),
            ScreenHas("open", SERVICE_ENTRY, row=8, attr=NORMAL),
            ScreenHas("open", REFRESH_ENTRY, row=9, attr=NORMAL),
            ScreenHas("open", LICENSE_ENTRY, row=10, attr=NORMAL),
            ScreenHas("open", OTHER_LICENSES_ENTRY, row=11, attr=NORMAL),
            ScreenHas("open", "Version 1.7.007AD", row=help_row(5) - 2, attr=NORMAL),
            ScreenHas("open", "ENTER to select option. F6 to exit.", row=help_row(5) - 1, attr=NORMAL),
            ScreenHas("open", HELP_RECOVERY, row=help_row(5), attr=NORMAL),
            ScreenLacks("open", VDI_ENTRY),
            ScreenHas("down", SERVICE_ENTRY, row=8, attr=HIGHLIGHT),
            ScreenHas("down", RECOVERY_ENTRY, row=7, attr=NORMAL),
            ScreenHas("down", HELP_SERVICE, row=help_row(5)),
            ScreenHas("up", RECOVERY_ENTRY, row=7, attr=HIGHLIGHT),
            ScreenHas("up", HELP_RECOVERY, row=help_row(5)),
            ScreenHas("wrapped", OTHER_LICENSES_ENTRY, row=11, attr=HIGHLIGHT),
            ScreenHas("wrapped", HELP_LICENSE, row=help_row(5)),
            *exit_then_reset(40),
        ],
    ),
    # Family 000 without the service entry: Ethernet-only recovery and the VDI entry, no refresh.
    Scenario(
        name="menu-000-vdi",
        machine=Machine(bios="000QJ10W"),
        steps=[Wait(TITLE), Snapshot("open"), Send(KEY_DOWN), Wait("Open Windows VDI Launch Service menu."),
               Snapshot("down"), Send(KEY_F6)],
        checks=[
            ScreenHas("open", RECOVERY_ENTRY_WIRED, attr=HIGHLIGHT),
            ScreenHas("open", VDI_ENTRY, attr=NORMAL),
            ScreenLacks("open", "Ethernet or Wireless"),
            ScreenLacks("open", REFRESH_ENTRY),
            ScreenLacks("open", SERVICE_ENTRY),
            ScreenHas("down", VDI_ENTRY, attr=HIGHLIGHT),
            ScreenHas("down", "Open Windows VDI Launch Service menu.", row=help_row(4)),
            *exit_then_reset(40),
        ],
    ),
    # The license entry: page 1, Y shows page 2, another key goes back to the menu, which opens on
    # its first entry again.
    Scenario(
        name="license-y-then-back",
        machine=Machine(lbs="0101"),
        steps=[
            Wait(TITLE), Send(KEY_UP), Send(KEY_UP), Send(KEY_ENTER),
            Wait(LICENSE_PAGE_1), Snapshot("page1"),
            Send(b"Y"), Wait("Displaying Page 2 of 3 pages."), Snapshot("page2"),
            Send(b"x"), Wait(TITLE), Snapshot("menu-again"),
            Send(KEY_F6),
        ],
        checks=[
            ScreenHas("page1", "ORVANE SOFTWARE LICENSE AGREEMENT", row=0),
            ScreenHas("page2", "5. TRANSFERABILITY"),
            ScreenHas("page2", LICENSE_PROMPT),
            ScreenLacks("page2", LICENSE_PAGE_1),
            ScreenHas("menu-again", RECOVERY_ENTRY, row=7, attr=HIGHLIGHT),
            *exit_then_reset(45, LICENSE_PAGE_1, "Displaying Page 2 of 3 pages."),
        ],
    ),
    # The other-license pages in the graphics console's 170x40 mode, all five, kept as pictures.
    Scenario(
        name="other-licenses-wide-pictures",
        machine=Machine(lbs="0101", gpu_resolution="1360x768"),
        steps=[
            Wait(TITLE), Send(KEY_UP), Send(KEY_ENTER),
            Wait(OTHER_LICENSES_PAGE_1), Screendump("other1"), Send(b"y"),
            Wait("Displaying Page 2 of 5 pages."), Screendump("other2"), Send(b"y"),
            Wait("Displaying Page 3 of 5 pages."), Send(b"y"),
            Wait("Displaying Page 4 of 5 pages."), Send(b"y"),
            Wait("Displaying Page 5 of 5 pages."), Screendump("other5"), Snapshot("last"), Send(b"y"),
            *EXIT_THROUGH_MENU,
        ],
        checks=[
            ScreenHas("last", "Press any key to go back to Orvane Ravuvar Menu."),
            *exit_then_reset(50, "Displaying Page 5 of 5 pages."),
        ],
    ),
    # The menu as a person sees it on the display (GOP mode 5 at its own 1024x600 layout).
    Scenario(
        name="menu-picture",
        machine=Machine(lbs="0101", gpu_resolution="1024x600"),
        steps=[Wait(TITLE), Screendump("menu"), Send(KEY_F6)],
        checks=[*exit_then_reset(40)],
    ),
]
