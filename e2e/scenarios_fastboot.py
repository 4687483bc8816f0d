"""Fast boot: the firmware connected only the boot device and the consoles. The launcher takes
away what such a firmware leaves unconnected (unconnected=: every USB device, every NIC but the
boot NIC) and the product connects what it needs: the technician's stick still receives the same
log, and recovery comes up over a second NIC that only the product connected. A machine without a
stick still reaches the menu and writes nothing (its start-up cost is bench/qemu_startup.py's)."""

import dataclasses

import scenarios
import scenarios_boot
from scenarios import (DEMO_TREE, EMPTY_STICK, FAMILY_Z7M, KEY_F6, LOG_STICK, ConsoleInOrder, ConsoleLacks, HttpServed,
                       ImagesUnchanged, LogInOrder, LogLineEnds, Machine, Network, NoLog, Scenario, ScreenHas, Send,
                       Snapshot, Wait, exit_then_reset, recovery_steps)
from product import (BOOTED_WINRE, LICENSE_ENTRY, LOG_ISO_STARTED, NO_CONNECTION_ETH0, RETRY_PROMPT, TITLE, VALIDATING,
                     WINRE_ISO, http_get)

USB_TAKEN = "LAUNCHER: fast boot: USB devices disconnected ("
NICS_TAKEN = "LAUNCHER: fast boot: NICs but the boot NIC disconnected ("

# Scenarios whose log checks (the entries' bytes from the first one of the run, the banner, the
# line ends) must hold as they are when the firmware left the stick, and every NIC but the boot
# NIC, unconnected.
LOGGED_UNDER_FAST_BOOT = ["log-banner-http-boot", "log-continues-earlier-run", "vdi-again-from-memory"]


def LauncherSaid(*texts):
    """The launcher's lines before the product starts (the whole console) hold Texts in order."""
    return ConsoleInOrder(*texts, whole=True)


def _named(name):
    for s in scenarios.SCENARIOS + scenarios_boot.SCENARIOS:
        if s.name == name:
            return s
    raise KeyError(name)


def fast_boot_variant(base):
    # The launcher says what it took away before the product starts: the stick's devices, and no
    # NIC (these machines have only the boot NIC).
    return dataclasses.replace(base, name="fastboot-" + base.name, machine=base.machine.but(unconnected="usb+nics"),
                               checks=[LauncherSaid(USB_TAKEN, NICS_TAKEN + "0)", "LAUNCHER: starting product"),
                                       *base.checks])


SCENARIOS = [fast_boot_variant(_named(n)) for n in LOGGED_UNDER_FAST_BOOT] + [
    # Recovery on a machine whose boot NIC has no link: the firmware connected only that one. The
    # product tries it, then connects the network controllers and comes up over the second NIC,
    # without the retry prompt, as on a machine whose firmware connected both.
    Scenario(
        name="fastboot-recovery-over-the-second-nic",
        machine=FAMILY_Z7M.but(unconnected="nics"),
        stick=LOG_STICK,
        server=DEMO_TREE,
        network=Network(nics=("silent", "server"), links_down=("n0",)),
        steps=recovery_steps(BOOTED_WINRE, within=60),
        checks=[
            LauncherSaid(NICS_TAKEN + "1)", "LAUNCHER: starting product"),
            ConsoleLacks(RETRY_PROMPT),
            # One NIC found at first, the second after the product connected the controllers.
            LogInOrder(b"DEBUG: IfConfigGetInterfaceInfo2(): SUCCESS: LocateHandleBuffer() HandleNum[1]",
                       b"DEBUG: RunISOBootSequence2(): Found ethernet network device [eth0]",
                       b"DEBUG: RunISOBootSequence2(): ERROR: [eth0] Media check no connection [12]",
                       b"DEBUG: RunISOBootSequence2(): Network controllers connected: 1 new interface(s)",
                       b"DEBUG: IfConfigGetInterfaceInfo2(): SUCCESS: LocateHandleBuffer() HandleNum[2]",
                       b"DEBUG: RunISOBootSequence2(): Found ethernet network device [eth",
                       b"SUCCESS Initialize. Handle[",
                       LOG_ISO_STARTED),
            LogLineEnds(),
            HttpServed(http_get(WINRE_ISO)),
            *exit_then_reset(75, NO_CONNECTION_ETH0, "connection success", BOOTED_WINRE),
        ],
        timeout=90,
    ),
    # No log stick (a stick without \OrvaneLog, left unconnected): the product connects it, finds
    # no folder, and the menu comes up with nothing written anywhere.
    Scenario(
        name="fastboot-no-log-stick-menu",
        machine=Machine(lbs="0101", unconnected="usb"),
        stick=EMPTY_STICK,
        steps=[Wait(TITLE), Snapshot("menu"), Send(KEY_F6)],
        checks=[
            LauncherSaid(USB_TAKEN, "LAUNCHER: starting product"),
            ScreenHas("menu", LICENSE_ENTRY),
            ConsoleLacks(VALIDATING),
            NoLog(),
            ImagesUnchanged(),
            *exit_then_reset(40),
        ],
    ),
]
