"""What the product shows and where its files live: the texts the scenarios wait for and check,
the paths it fetches from the server, and what the demo content it starts says. Each text is
typed here once; the area files (scenarios*.py), run_download.py and the benches name it.

Paths are as the product asks for them (from the server's root, leading slash); http_get() gives
the access-log pattern of a request for one, in_tree() its place in the served tree. The steps and
checks many rows share (EXIT_THROUGH_MENU, exit_then_reset, NoRequests, lay_over) are in scenarios.py,
beside the step and check classes they are made of."""

import re

# ---- The menu ----------------------------------------------------------------------------------
TITLE = "Orvane Ravuvar Services"  # the menu's title: the menu is on screen and waits for keys
RECOVERY = "Orvane Ravuvar Restore"  # how the recovery entry starts, either form
RECOVERY_ENTRY = RECOVERY + " (Ethernet or Wireless)"
RECOVERY_ENTRY_WIRED = RECOVERY + " (Ethernet Only)"
VDI_ENTRY = "Windows VDI Launch Service"
LICENSE_ENTRY = "License Agreement"
REFRESH_ENTRY = "BIOS/Firmware Refresh Service"
OTHER_LICENSES_ENTRY = "Other Software Licenses"
LICENSE_PAGE_1 = "Displaying Page 1 of 3 pages."
OTHER_LICENSES_PAGE_1 = "Displaying Page 1 of 5 pages."
LICENSE_PROMPT = "Press [Y] to continue. Press any other key to go back to Orvane Ravuvar Menu."
SERVICE_ENTRY = "Orvane Service"  # the start of the service entry's text
EXIT_SELECTED = "Exit App Selected"
VALIDATING = "Validating Client Machine..."


def client_check_failed(code):
    """What the product says when the machine check fails with Code."""
    return f"ERROR: ClientCheck Failed [{code}]"


APPLICATION_TERMINATED = "Application terminated"  # the start of its last line, before the code


def terminated(code=0):
    """What the product says as it ends with Code (its error code; 0 after F6 at the menu)."""
    return f"{APPLICATION_TERMINATED} [{code}]"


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
# The error dialog's text (its third row) for what ended an action.
NO_NETWORK_ERROR = "Network Devices Not Found."
NETWORK_TIMEOUT_ERROR = "Network Timeout Error."
USER_CANCELED = "User canceled."
UNKNOWN_ERROR = "Unknown Error."

# ---- Bringing up the network ---------------------------------------------------------------------
INITIALIZING_NETWORK = "Initializing Network..."
NO_NETWORK_DEVICE = "Network device not found"
NIC_FAILED = "Failed to initialize network device."
NO_CONNECTION_ETH0 = "Ethernet [eth0]: No network connection [12]"
ETH0_CONNECTED = "Ethernet [eth0] connection success"
NEXT_STEP = "Move on to the next step...."

# ---- Its log (bytes of boot.log) -------------------------------------------------------------------
LOG_DEBUG_ENABLED = "DEBUG: Initialize(): Debug logging is enabled\r\n"  # an entry, as log_block() takes it
EFI_SEQUENCE = b"DEBUG: RunEFISequence2(): "  # the start of the application sequence's lines
ISO_SEQUENCE = b"DEBUG: RunISOBootSequence2(): "  # the start of the recovery sequence's lines
LOG_LOAD_IMAGE = b"LoadImage() start"  # a downloaded application is being loaded
LOG_APP_STARTED = b"StartImage() Start"  # a downloaded application is being started
LOG_RAM_DISK = b"CreateRamDisk"  # the recovery ISO is being registered as a RAM disk
LOG_POLL_TIMEOUT = b"ERROR Poll TIMEOUT"  # the server did not answer in time
LOG_NOT_RESPONDING = b"DEBUG: FileDownloader(): " + LOG_POLL_TIMEOUT + b": Host Not Responding, HTTPS Request Cancelled"
LOG_HTTP_200 = b"DEBUG: FileDownloader(): EFI_HTTP_STATUS_CODE[3] [SUCCESS (HTTP_STATUS_200_OK)]"
LOG_ISO_STARTED = b"BootIsoImage(): StartImage() start"  # the ISO's boot loader is being started
LOG_RESUMED = b"Resume download remaining length"  # a download resumed with a Range request
AUTO_RETRY = b"auto-retry"  # the recovery download's automatic retries


def auto_retry(left):
    """The log's count of the automatic retries still left."""
    return AUTO_RETRY + f" {left} remaining".encode()


def error_auto_retry(left):
    """The words of a failed download's log line that retries it automatically."""
    return b"EFI_ERROR " + auto_retry(left)


def iso_auto_retry(left):
    """The recovery sequence's log line as it retries a failed download automatically."""
    return ISO_SEQUENCE + error_auto_retry(left)


def download_failed_for(name):
    """The log's words for a download of the file Name that failed."""
    return f"ERROR: HTTP Download Failed for {name}".encode()


def signature_verified(app):
    """The log's words for an application whose publisher's signature the product verified."""
    return f"Signature of {app} verified".encode()


def signature_refused(app):
    """The log's words for an application whose publisher's signature did not verify."""
    return f"ERROR: Signature check of {app} failed".encode()


def firmware_checks(app):
    """The log's words for an application that the firmware's Secure Boot check verifies too."""
    return f"the firmware checks {app} too".encode()


def secure_boot_enforced(app):
    """The application sequence's line for an application it hands to an enforcing Secure Boot."""
    return EFI_SEQUENCE + b"Secure Boot enforced, " + firmware_checks(app)


RESPONSE_FAILED = b"ERROR: Http Response Failed. Status"


def response_failed(status):
    """The start of the log line for a response that broke off with Status (an EFI status number)."""
    return RESPONSE_FAILED + f"[{status}]".encode()


# The bytes kept of a download whose response broke off; and the length a resumed one still wanted.
KEPT_AT_FAILURE = re.compile(re.escape(RESPONSE_FAILED) + rb"\[\d+\] Downloaded\[(\d+)\]")
RESUMED_LENGTH = re.compile(re.escape(LOG_RESUMED) + rb" \[(\d+)\]")


# ---- Where its files live on the server -----------------------------------------------------------
PRODUCT_IMAGE = "/OrvaneServices.efi"  # what the firmware's HTTP boot fetches
VDI_DIR = "/vdiboot/efi_staging/arm/"
REFRESH_DIR = "/fwupdate/efi_staging/arm/"
SERIES_DIR = "/efi_staging/arm/"  # the second series' own tool
ISO_DIR = "/bimage/wim_staging/"
VDI_APP = "vdilaunch.efi"
REFRESH_APP = "FwRefreshA.efi"
SERVICE_APP = "boot_dqsvc.efi"  # the service entry's tool on most series
SERIES_SERVICE_APP = "KrService.efi"  # the service entry's tool on the series that has its own
WINRE_NAME = "ORX_WinRE_ARM64.ISO"
WINPE_NAME = "ORX_WinPE_ARM64.ISO"
VDI_LAUNCHER = VDI_DIR + VDI_APP
REFRESH_TOOL = REFRESH_DIR + REFRESH_APP
SERIES_TOOL = SERIES_DIR + SERVICE_APP
WINRE_ISO = ISO_DIR + WINRE_NAME
WINPE_ISO = ISO_DIR + WINPE_NAME
SIGNATURE = ".RSIG"  # the detached signature beside each file: PATH + SIGNATURE
MANIFEST = "orvane-release"  # a download folder's signed release manifest, when the build asks for one


def in_tree(path):
    """Path's place below the served tree's root (no leading slash)."""
    return path.lstrip("/")


def http_get(path, status=r"20[06]"):
    """The access-log pattern of a GET of Path answered with Status (a pattern)."""
    return f'"GET {re.escape(path)} HTTP/1\\.1" {status}'


# ---- What the demo content it starts says (demo/) -------------------------------------------------
DEMO = "[Orvane demo] "  # how the demo content's lines start


def started(app):
    """The end of a demo application's start line (ConsoleLacks(started(app)): whatever came before)."""
    return f"{app} started"


def app_started(app):
    """What a demo application says as it starts."""
    return DEMO + started(app)


VDI_STARTED = app_started(VDI_APP)
VDI_OPTIONS = DEMO + 'load options: "-m"'  # the product hands the VDI launcher "-m"
HANDED_CONSOLE = DEMO + "console: "  # how a demo image's line of the console modes it was handed starts
NO_OPTIONS = DEMO + "load options: (none)"


def app_returns(app):
    """What a demo application says as it returns after a key."""
    return f"{app} returns (key)"


VDI_RETURNS = app_returns(VDI_APP)
ISO_LOADER = "BOOTAA64.efi of the"  # how the line of either ISO's boot loader starts, after DEMO
BOOTED_WINRE = DEMO + ISO_LOADER + " WinRE demo ISO is running from the RAM disk"
BOOTED_WINPE = DEMO + ISO_LOADER + " WinPE demo ISO is running from the RAM disk"
LOADER_RETURNS = DEMO + "boot loader returns"
PRESS_TO_RETURN = "press any key to return"
PRESS_TO_RETURN_TO_MENU = PRESS_TO_RETURN + " to the menu"
