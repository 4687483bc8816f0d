// Shared declarations of the test launcher that prepares QEMU's firmware for the product.
#pragma once

#include "Uefi.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

// ---- Scenario settings, from the load options -------------------------------
enum class SmbiosPublish { EntryPoint2x, Only3x, Nothing };
enum class ProductSource { LoaderFs, Disk, HttpBoot };

#define LAUNCHER_TEXT_MAX 128
#define LAUNCHER_OPTIONS_MAX 65536  // the largest product load options the launcher builds
#define LAUNCHER_CA_MAX 4096        // the largest DER certificate it provisions as the TLS CA

typedef struct {
  SmbiosPublish Smbios;
  BOOLEAN HasBios;      // replace the BIOS Version string of type 0
  BOOLEAN BiosAbsent;   // ... by string number 0
  CHAR8 Bios[LAUNCHER_TEXT_MAX];
  BOOLEAN HasVendor;
  BOOLEAN VendorAbsent;
  CHAR8 Vendor[LAUNCHER_TEXT_MAX];
  BOOLEAN LbsInstalled;
  BOOLEAN LbsFails;
  UINT8 Lbs[2];
  BOOLEAN ConsoleProxy;  // FALSE: the product gets the firmware's ConOut as it is
  UINT32 Mode5Columns;
  UINT32 Mode5Rows;
  BOOLEAN WideMode;      // offer 170x40 when the graphics console has it
  UINT32 ConnectPasses;
  // After connecting, take away what a fast-booting firmware leaves unconnected.
  BOOLEAN UnconnectedUsb;   // every USB device
  BOOLEAN UnconnectedNics;  // every NIC but the boot NIC
  // Say the generic timer's count when the product starts and at its first screen clear (the
  // menu's): the start-up's guest time, for bench/qemu_startup.py.
  BOOLEAN Ticks;
  ProductSource Source;
  CHAR16 ProductPath[LAUNCHER_TEXT_MAX];
  CHAR16 Url[LAUNCHER_TEXT_MAX];
  CHAR8 WifiSsid[33];    // not empty: start the product with a device path through Wi-Fi(WifiSsid)
  UINT32 WatchdogSeconds;  // armed just before StartImage, as a boot manager does (0: left off)
  // The product's load options, as a boot option's data: Pattern repeated to LoadOptionsBytes.
  BOOLEAN SetLoadOptions;
  UINT8 LoadOptionsPattern[LAUNCHER_TEXT_MAX];
  UINT32 LoadOptionsPatternBytes;
  UINT32 LoadOptionsBytes;
  // The DER certificate provisioned as the platform's TLS CA (pool memory), nullptr: none.
  UINT8 *TlsCa;
  UINT32 TlsCaBytes;
} LAUNCHER_OPTIONS;

EFI_STATUS ParseLauncherOptions(const CHAR16 *Text, UINTN Bytes, LAUNCHER_OPTIONS *Options);

// ---- Output on the firmware's own console -----------------------------------
// %s CHAR16 string, %a CHAR8 string, %d unsigned decimal and %x hex of a UINT64.
void Say(const CHAR16 *Format, ...);
void SetSayConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console);

// ---- Firmware preparation ---------------------------------------------------
EFI_STATUS PublishSmbios(const LAUNCHER_OPTIONS *Options);
EFI_STATUS InstallLastBootSource(const LAUNCHER_OPTIONS *Options);
EFI_STATUS InstallConsoleProxy(const LAUNCHER_OPTIONS *Options);
// Sets the TLS CA variable the machines' firmware carries (nothing when ca= was not given).
EFI_STATUS ProvisionTlsCa(const LAUNCHER_OPTIONS *Options);
void RemoveConsoleProxy(void);
// From now on, the first ClearScreen through the proxy says the timer's count (ticks=on).
void StampFirstScreenClear(void);
// Says the text and graphics modes, the RAM disks and the loaded images on the serial console
// whenever the machine is reset.
void InstallResetObserver(void);

// Disconnects what the options leave unconnected (after the product is loaded: the boot NIC of
// an HTTP boot is the one its device path runs through) and says what it disconnected.
void LeaveUnconnected(const LAUNCHER_OPTIONS *Options, EFI_HANDLE Product);

// ---- Starting the product ---------------------------------------------------
EFI_STATUS LoadProduct(const LAUNCHER_OPTIONS *Options, EFI_HANDLE *Image);
// Gives the loaded product the scenario's load options (nothing when none were asked for).
EFI_STATUS SetProductLoadOptions(const LAUNCHER_OPTIONS *Options, EFI_HANDLE Image);
// Reads the product from Volume's file Name and loads it from that buffer, giving it the
// volume's path with a Wi-Fi node before the file node as its loaded-image device path.
EFI_STATUS LoadThroughWifiPath(const CHAR8 *Ssid, EFI_HANDLE Volume, const CHAR16 *Name, EFI_HANDLE *Image);

// ---- Small helpers ----------------------------------------------------------
VOID *LauncherAllocate(UINTN Size);  // zero-filled pool memory
void LauncherFree(VOID *Buffer);
void CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);
UINTN AsciiLength(const CHAR8 *Text);
UINTN WideLength(const CHAR16 *Text);
BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B);

UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);  // without the end node
// A new path: Path's nodes, then Node (a single node), then the end node.
EFI_DEVICE_PATH_PROTOCOL *AppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);
// A file path node for Name (with its terminator), in pool memory; no end node.
EFI_DEVICE_PATH_PROTOCOL *MakeFilePathNode(const CHAR16 *Name);
EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(EFI_HANDLE Handle);
// Writes the path as text (or a note when it cannot) after Prefix.
void SayDevicePath(const CHAR16 *Prefix, const EFI_DEVICE_PATH_PROTOCOL *Path);
