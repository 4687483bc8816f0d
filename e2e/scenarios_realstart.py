"""What a real start and a real machine give the product, beyond the friendly defaults: the boot
manager's armed watchdog, a boot option's binary load options, the firmware's own HTTP boot as the
start, keys typed faster than the screens change, and the entries that only real firmware ran so
far (firmware refresh, the error dialog's effects). Joined to scenarios.SCENARIOS."""

import dataclasses

import scenarios
import scenarios_boot
from scenarios import (BANNER, CLEAR_SCREEN, DEMO_TREE, FAMILY_000, FAMILY_Z7M, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_F6,
                       LOG_STICK, RESET, VDI_CHOSEN, ConsoleHas, ConsoleInOrder, ConsoleLacks, Elapsed, Firmware,
                       HttpServed, LogContains, LogLineEnds, Machine, Marked, Network, ProductReset, Scenario,
                       ScreenHas, Send, Snapshot, Start, Wait, app_runs, log_block)
from scenarios import BOTH_FIRMWARES  # the firmware axis
from scenarios_boot import tamper_vdi_launcher
from product import (EXIT_SELECTED, GENERIC_ERROR, INITIALIZING_NETWORK, LICENSE_PAGE_1, LOG_DEBUG_ENABLED,
                     NETWORK_TIMEOUT_ERROR, NIC_FAILED, NO_CONNECTION_ETH0, NO_NETWORK_DEVICE, NO_OPTIONS,
                     OTHER_LICENSES_PAGE_1, PRESS_TO_RESTART, PRESS_TO_RETURN, PRODUCT_IMAGE, RECOVERY_ENTRY,
                     RECOVERY_ENTRY_WIRED, REFRESH_APP, REFRESH_ENTRY, REFRESH_TOOL, RETRY_PROMPT, SERIES_SERVICE_APP,
                     SERVICE_APP, TERMINATED, TITLE, VDI_APP, VDI_ENTRY, VDI_RETURNS, VDI_STARTED, app_returns,
                     app_started, http_get, started)
from scenarios import exit_then_reset, lay_over

HIGHLIGHT, NORMAL = 0x7F, 0x71
PRODUCT_FETCHED = http_get(PRODUCT_IMAGE, "200")

# Termination restores the text mode and resets at once; 3 s leaves room for a loaded host.
RESET_AFTER_KEY = 3.0
# The error dialog stays 1.5 s, measured from its text to the first output after the wait (the
# next menu pass's screen clear; the mode sets and the drawing that follow are not the wait's).
# The serial chunks' arrival may move either end by a few tenths on a loaded 2-core host (1.50 to
# 1.53 s measured on two cores with another scenario beside it).
ERROR_DIALOG = (1.2, 2.0)


# ---- Watchdog ----------------------------------------------------------------------------------
# The launcher arms it as a boot manager does; each case stays well past it before the key that
# ends the run, which must be what ends it (a watchdog reset would end QEMU before that key).
WATCHDOG = 8
PAST_WATCHDOG = WATCHDOG + 6


def sit_then_f6():
    return [Send(b"", pause=PAST_WATCHDOG), Send(KEY_F6, mark="exit")]


def watchdog_checks():
    return [ConsoleHas(TERMINATED), Elapsed(Marked("exit"), RESET, 0.0, RESET_AFTER_KEY),
            ProductReset(within=60)]


WATCHDOG_CASES = [
    # At the menu.
    Scenario(
        name="watchdog-armed-menu",
        machine=Machine(lbs="0101", watchdog=WATCHDOG),
        steps=[Wait(TITLE)] + sit_then_f6(),
        checks=watchdog_checks(),
    ),
    # In the dialog of an action, at its R / Esc prompt (started over Wi-Fi on a machine with only
    # a wired NIC: no wireless interface), then back to the menu with Esc.
    Scenario(
        name="watchdog-armed-retry-dialog",
        machine=FAMILY_000.but(watchdog=WATCHDOG),
        network=Network(wifi="OrvaneLab"),
        steps=[*VDI_CHOSEN,
               Wait(RETRY_PROMPT, timeout=30),
               Send(b"", pause=PAST_WATCHDOG), Send(KEY_ESC, pause=1.0),
               Wait(TITLE, timeout=10)] + sit_then_f6(),
        checks=[ConsoleInOrder(NO_NETWORK_DEVICE, RETRY_PROMPT, TITLE)]
        + watchdog_checks(),
        timeout=80,
    ),
    # On a license page, which waits for its key.
    Scenario(
        name="watchdog-armed-license-page",
        machine=Machine(lbs="0101", watchdog=WATCHDOG),
        steps=[Wait(TITLE), Send(KEY_DOWN * 3 + KEY_ENTER), Wait(LICENSE_PAGE_1, timeout=15),
               Send(b"", pause=PAST_WATCHDOG), Send(b"n"), Wait(TITLE, timeout=10), Send(KEY_F6, mark="exit")],
        checks=[ConsoleInOrder(LICENSE_PAGE_1, TITLE)] + watchdog_checks(),
    ),
]

# After a started tool returns, the restart prompt waits for a key. These tools (demo tree's
# rig/watchdog-on-return) leave the watchdog armed for 10 s when they return; the prompt is left
# well past that. Its key ends the run after a 0.5 s pause in which a second key is dropped.
RESTART_CASES = [
    # (name, BIOS Version, LastBootSource, keys to the entry, tool)
    ("restart-prompt-after-series-tool", "Z7MZQ10W", "0101", [], SERVICE_APP),
    ("restart-prompt-after-service-tool", "Z7MQJ10W", "0101", [Wait(TITLE), Send(KEY_DOWN), Send(KEY_ENTER)],
     SERIES_SERVICE_APP),
]


def restart_scenario(name, bios, lbs, to_entry, tool):
    return Scenario(
        name=name,
        machine=Machine(bios=bios, lbs=lbs),
        server=DEMO_TREE.but(prepare=lay_over("watchdog-on-return")),
        steps=to_entry + [
            Wait(app_started(tool), timeout=40), Wait(PRESS_TO_RETURN), Send(b" "),
            Wait(PRESS_TO_RESTART, timeout=10, mark="prompt"),
            Send(b"", pause=16), Send(b" ", pause=0.15, mark="key"), Send(b"x", pause=2.0),
        ],
        checks=[
            Elapsed(Marked("key"), TERMINATED, 0.4, 2.5),
            Elapsed(Marked("key"), RESET, 0.4, RESET_AFTER_KEY),
            *exit_then_reset(75, f"[Orvane demo] watchdog left armed for 10 s", app_returns(tool), PRESS_TO_RESTART),
        ],
        timeout=85,
    )


# ---- Load options --------------------------------------------------------------------------------
# A boot option's data as the boot manager hands it over: binary, no terminator, any size.
LOAD_OPTION_CASES = [
    # (name, hex bytes, LoadOptionsSize)
    ("load-options-boot-option-16-bytes", "4f52564e0100000010ff00a5ffffffff", 16),
    ("load-options-one-byte", "2d", 1),
    ("load-options-odd-text-without-end", "2d007600", 3),
    ("load-options-long-odd", "5a00ff00", 65535),
]


def load_options_scenario(name, pattern, size):
    return Scenario(
        name=name,
        machine=Machine(lbs="0101", load_options=(pattern, size)),
        stick=LOG_STICK,
        steps=[Wait(TITLE), Snapshot("menu"), Send(KEY_F6)],
        checks=[
            ScreenHas("menu", RECOVERY_ENTRY, attr=HIGHLIGHT),
            LogContains(log_block(LOG_DEBUG_ENABLED), "enable line"),
            LogContains(log_block(*BANNER), "banner"),
            LogLineEnds(),
            *exit_then_reset(40, EXIT_SELECTED),
        ],
    )


# ---- Started over the firmware's HTTP boot -------------------------------------------------------
# The firmware has run DHCP on the NIC and used its HTTP stack before the product's first step.
HTTP_BOOT_OF = ["vdi-download-and-start", "vdi-again-from-memory", "recovery-iso-boot"]
# The one of them that also runs on today's EDK II (its own HTTP boot starts the product there too).
HTTP_BOOT_ON_BOTH = ["vdi-download-and-start"]


def http_boot_variant(base):
    def widen(check):
        # The firmware's own DHCP and fetch come first (about 5 s).
        return ProductReset(within=check.within + 15) if isinstance(check, ProductReset) else check
    return dataclasses.replace(base, name="http-boot-" + base.name, start=base.start.but(boot="http"),
                               checks=[HttpServed(PRODUCT_FETCHED)] + [widen(c) for c in base.checks],
                               timeout=base.timeout + 15,
                               firmware=base.firmware.but(
                                   vintages=BOTH_FIRMWARES if base.name in HTTP_BOOT_ON_BOTH else None))


def _named(name):
    for s in scenarios.SCENARIOS + scenarios_boot.SCENARIOS:
        if s.name == name:
            return s
    raise KeyError(name)


# ---- Keys faster than the screens ----------------------------------------------------------------
BURST = KEY_DOWN * 3 + KEY_ENTER  # one write: the terminal delivers all four keys at once
BURST_CASES = [
    # (name, BIOS Version, LastBootSource, what the fourth entry opens)
    ("keys-burst-z7m-license", "Z7MQJ10W", "0101", LICENSE_PAGE_1),
    ("keys-burst-000-other-licenses", "000QJ10W", "0100", OTHER_LICENSES_PAGE_1),
]


def burst_scenario(name, bios, lbs, opens):
    return Scenario(
        name=name,
        machine=Machine(bios=bios, lbs=lbs),
        steps=[Wait(TITLE), Send(BURST), Wait(opens, timeout=15), Send(b"n"), Wait(TITLE, timeout=10),
               Send(KEY_F6)],
        checks=[*exit_then_reset(40, opens, TITLE)],
    )


SCENARIOS = (
    WATCHDOG_CASES
    + [restart_scenario(*c) for c in RESTART_CASES]
    + [load_options_scenario(*c) for c in LOAD_OPTION_CASES]
    + [http_boot_variant(_named(n)) for n in HTTP_BOOT_OF]
    + [burst_scenario(*c) for c in BURST_CASES]
    + [
        # Everything a real start gives at once: HTTP boot, the boot option's 16 bytes of data and
        # an armed watchdog, sat past at the menu; the VDI launcher still gets just its "-m".
        Scenario(
            name="real-start-http-boot-options-watchdog",
            machine=FAMILY_000.but(watchdog=WATCHDOG, load_options=LOAD_OPTION_CASES[0][1:]),
            start=Start(boot="http"),
            stick=LOG_STICK,
            server=DEMO_TREE,
            steps=[
                Wait(TITLE, timeout=30), Send(b"", pause=PAST_WATCHDOG), Send(KEY_DOWN), Send(KEY_ENTER),
                Wait(VDI_STARTED, timeout=40), Wait(PRESS_TO_RETURN),
                Send(b" "), Wait(TITLE, timeout=10), Send(KEY_F6, mark="exit"),
            ],
            checks=[
                HttpServed(PRODUCT_FETCHED),
                LogContains(log_block(*BANNER), "banner"),
                Elapsed(Marked("exit"), RESET, 0.0, RESET_AFTER_KEY),
                *exit_then_reset(70, '[Orvane demo] load options: "-m" (6 bytes)', VDI_RETURNS, TITLE),
            ],
            timeout=80,
        ),
        # A failed VDI launch (its bytes changed after signing): the error dialog for 1.5 s, a key
        # typed meanwhile dropped (the menu opens on its first entry), and the next try configures
        # the NIC again. No stick: nothing is logged between the dialog and the menu.
        Scenario(
            name="error-dialog-drops-keys-and-reconfigures",
            machine=FAMILY_000,
            server=DEMO_TREE.but(prepare=tamper_vdi_launcher),
            steps=[
                *VDI_CHOSEN,
                Wait(GENERIC_ERROR, timeout=40, settle=0.3), Send(KEY_DOWN),
                Wait(TITLE, timeout=10, settle=1.5), Snapshot("menu-after-error"),
                Send(KEY_DOWN), Send(KEY_ENTER),
                Wait(GENERIC_ERROR, timeout=40, settle=0.2), Wait(TITLE, timeout=10), Send(KEY_F6),
            ],
            checks=[
                ScreenHas("menu-after-error", RECOVERY_ENTRY_WIRED, attr=HIGHLIGHT),
                ScreenHas("menu-after-error", VDI_ENTRY, attr=NORMAL),
                Elapsed(GENERIC_ERROR, CLEAR_SCREEN, *ERROR_DIALOG),
                ConsoleLacks(started(VDI_APP)),
                *exit_then_reset(60, "Obtaining IP address", GENERIC_ERROR, TITLE,
                                 INITIALIZING_NETWORK, "Obtaining IP address", GENERIC_ERROR, TITLE),
            ],
            timeout=70,
        ),
        # A NIC without a link: the bring-up says so at once (no DHCP wait), shows the failure for
        # 1.5 s before the retry prompt, and Esc leads through the error dialog back to the menu.
        Scenario(
            name="no-link-vdi-timing",
            machine=FAMILY_000,
            network=Network(links_down=("n0",)),
            steps=[
                *VDI_CHOSEN,
                Wait(RETRY_PROMPT, timeout=20), Send(KEY_ESC, pause=1.0),
                Wait(NETWORK_TIMEOUT_ERROR, timeout=10, settle=0.2), Wait(TITLE, timeout=10), Send(KEY_F6),
            ],
            checks=[
                Elapsed(INITIALIZING_NETWORK, NO_CONNECTION_ETH0, 0.0, 3.0),
                # The bring-up's 1.5 s failure wait, to the first row it draws after it.
                Elapsed(NO_CONNECTION_ETH0, NIC_FAILED,
                        *ERROR_DIALOG),
                Elapsed(NETWORK_TIMEOUT_ERROR, CLEAR_SCREEN, *ERROR_DIALOG),
                ConsoleLacks("Obtaining IP address"),
                *exit_then_reset(40, "No network connection [12]", NETWORK_TIMEOUT_ERROR, TITLE),
            ],
        ),
        # The firmware-refresh entry: its tool runs without arguments and the menu comes straight
        # back (no dialog), on its first entry.
        Scenario(
            name="firmware-refresh-entry",
            machine=FAMILY_Z7M,
            firmware=Firmware(vintages=BOTH_FIRMWARES),
            server=DEMO_TREE,
            steps=[
                Wait(TITLE), Send(KEY_DOWN), Send(KEY_ENTER), *app_runs(REFRESH_APP, 40),
                Wait(TITLE, timeout=10), Snapshot("menu-after-tool"), Send(KEY_F6),
            ],
            checks=[
                HttpServed(http_get(REFRESH_TOOL)),
                # No dialog wait: the next pass starts well inside the dialog's 1.5 s.
                Elapsed(app_returns(REFRESH_APP), CLEAR_SCREEN, 0.0, 1.0),
                ConsoleLacks(GENERIC_ERROR),
                ScreenHas("menu-after-tool", RECOVERY_ENTRY, attr=HIGHLIGHT),
                ScreenHas("menu-after-tool", REFRESH_ENTRY, attr=NORMAL),
                *exit_then_reset(50, NO_OPTIONS, app_returns(REFRESH_APP), TITLE),
            ],
        ),
    ]
)
