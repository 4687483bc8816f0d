"""What the product shows and where its files live: the texts the scenarios wait for and check,
the paths it fetches from the server, and what the demo content it starts says. Each text is
typed here once; the area files (scenarios*.py), run_download.py and the benches name it.

Paths are as the product asks for them (from the server's root, leading slash); http_get() gives
the access-log pattern of a request for one, in_tree() its place in the served tree."""

import re

# ---- The menu ----------------------------------------------------------------------------------
TITLE = "Orvane Ravuvar Services"  # the menu's title: the menu is on screen and waits for keys
RECOVERY_ENTRY = "Orvane Ravuvar Restore (Ethernet or Wireless)"
RECOVERY_ENTRY_WIRED = "Orvane Ravuvar Restore (Ethernet Only)"
VDI_ENTRY = "Windows VDI Launch Service"
LICENSE_ENTRY = "License Agreement"
REFRESH_ENTRY = "BIOS/Firmware Refresh Service"
LICENSE_PAGE_1 = "Displaying Page 1 of 3 pages."
SERVICE_ENTRY = "Orvane Service"  # the start of the service entry's text
EXIT_SELECTED = "Exit App Selected"
VALIDATING = "Validating Client Machine..."


def terminated(code=0):
    """What the product says as it ends with Code (its error code; 0 after F6 at the menu)."""
    return f"Application terminated [{code}]"


TERMINATED = terminated(0)

# ---- The dialog ----------------------------------------------------------------------------------
DIALOG_ROW = {1: 14, 2: 15, 3: 16}  # the dialog's three text rows on the launcher's 100x31 mode 5
RETRY_OFFER = "Press [R] to retry"
RETRY_PROMPT = RETRY_OFFER + ", [Esc] to go back menu."
DOWNLOAD_FAILED = "Download canceled or failed, please check your network"
NOT_RECOVERABLE = "If not recoverable, please restart your PC"
DOWNLOAD_STARTED = "Download Started at"
IN_PROGRESS = "In Progress.."
GENERIC_ERROR = "Generic Error."
PRESS_TO_RESTART = "Press any key to restart."
DOWNLOAD_ERROR = "Download Failed."

# ---- Bringing up the network ---------------------------------------------------------------------
INITIALIZING_NETWORK = "Initializing Network..."
NO_NETWORK_DEVICE = "Network device not found"
NIC_FAILED = "Failed to initialize network device."
NO_CONNECTION_ETH0 = "Ethernet [eth0]: No network connection [12]"

# ---- Its log (bytes of boot.log) -------------------------------------------------------------------
LOG_APP_STARTED = b"StartImage() Start"  # a downloaded application is being started
LOG_ISO_STARTED = b"BootIsoImage(): StartImage() start"  # the ISO's boot loader is being started
LOG_RESUMED = b"Resume download remaining length"  # a download resumed with a Range request
AUTO_RETRY = b"auto-retry"  # the recovery download's automatic retries


def auto_retry(left):
    """The log's count of the automatic retries still left."""
    return AUTO_RETRY + f" {left} remaining".encode()


def iso_auto_retry(left):
    """The recovery sequence's log line as it retries a failed download automatically."""
    return b"DEBUG: RunISOBootSequence2(): EFI_ERROR " + auto_retry(left)


# ---- Where its files live on the server -----------------------------------------------------------
PRODUCT_IMAGE = "/OrvaneServices.efi"  # what the firmware's HTTP boot fetches
VDI_DIR = "/vdiboot/efi_staging/arm/"
REFRESH_DIR = "/fwupdate/efi_staging/arm/"
ISO_DIR = "/bimage/wim_staging/"
VDI_LAUNCHER = VDI_DIR + "vdilaunch.efi"
REFRESH_TOOL = REFRESH_DIR + "FwRefreshA.efi"
WINRE_ISO = ISO_DIR + "ORX_WinRE_ARM64.ISO"
WINPE_ISO = ISO_DIR + "ORX_WinPE_ARM64.ISO"
SIGNATURE = ".RSIG"  # the detached signature beside each file: PATH + SIGNATURE
MANIFEST = "orvane-release"  # a download folder's signed release manifest, when the build asks for one


def in_tree(path):
    """Path's place below the served tree's root (no leading slash)."""
    return path.lstrip("/")


def http_get(path, status=r"20[06]"):
    """The access-log pattern of a GET of Path answered with Status (a pattern)."""
    return f'"GET {re.escape(path)} HTTP/1\\.1" {status}'


# ---- What the demo content it starts says (demo/) -------------------------------------------------
VDI_STARTED = "[Orvane demo] vdilaunch.efi started"
VDI_OPTIONS = '[Orvane demo] load options: "-m"'  # the product hands the VDI launcher "-m"
VDI_RETURNS = "vdilaunch.efi returns (key)"
BOOTED_WINRE = "[Orvane demo] BOOTAA64.efi of the WinRE demo ISO is running from the RAM disk"
BOOTED_WINPE = "[Orvane demo] BOOTAA64.efi of the WinPE demo ISO is running from the RAM disk"
LOADER_RETURNS = "[Orvane demo] boot loader returns"
PRESS_TO_RETURN = "press any key to return"
PRESS_TO_RETURN_TO_MENU = PRESS_TO_RETURN + " to the menu"
