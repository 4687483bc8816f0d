// EFI_SIMPLE_NETWORK_PROTOCOL: the NIC's packet interface; used here for its media-present report.
#pragma once

#include "Uefi/UefiBaseType.h"

// Describes the raw packet interface of a network adapter. The adapter moves from stopped to
// started to initialized through Start and Initialize, and packets can be sent and received only
// in the last state. Its addresses, limits, filters and link report are published in the mode
// structure behind the Mode pointer, which the driver updates and callers read. The static_asserts
// tie both structures to the firmware's layout.
#define EFI_SIMPLE_NETWORK_PROTOCOL_GUID \
  {0xA19832B9, 0xAC25, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}
inline EFI_GUID gEfiSimpleNetworkProtocolGuid = EFI_SIMPLE_NETWORK_PROTOCOL_GUID;

// Fixes the array size inside EFI_SIMPLE_NETWORK_MODE, so changing it would move each field after
// MCastFilter.
#define MAX_MCAST_FILTER_CNT 16

typedef enum {
  EfiSimpleNetworkStopped,
  EfiSimpleNetworkStarted,
  EfiSimpleNetworkInitialized,
  EfiSimpleNetworkMaxState
} EFI_SIMPLE_NETWORK_STATE;

typedef struct {
  // Holds an EFI_SIMPLE_NETWORK_STATE value, stored as a plain 32-bit integer.
  UINT32 State;
  // How many leading bytes of each 32-byte EFI_MAC_ADDRESS below are significant; compare or print
  // only those.
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  // The limit this adapter supports, which may be lower than the 16 slots in the array;
  // MCastFilterCount tells how many are in use.
  UINT32 MaxMCastFilterCount;
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  // Check this before MediaPresent: when it is FALSE the adapter cannot detect a link, and
  // MediaPresent says nothing about the cable.
  BOOLEAN MediaPresentSupported;
  BOOLEAN MediaPresent;
} EFI_SIMPLE_NETWORK_MODE;
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MCastFilter) == 40, "simple network mode layout");
// Ten 32-bit fields take 40 bytes, then 16 filter addresses and three single ones take 19 * 32 =
// 608, which puts IfType at 648. The five one-byte fields end at 653, and the size rounds up to
// 656.
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, IfType) == 648, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652, "simple network mode layout");
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656, "simple network mode layout");

typedef struct _EFI_SIMPLE_NETWORK_PROTOCOL EFI_SIMPLE_NETWORK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_START)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STOP)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
// Needs the started state. The two sizes ask for extra buffer space beyond the driver's default;
// zero for both accepts that default.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_INITIALIZE)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                         UINTN ExtraRxBufferSize, UINTN ExtraTxBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RESET)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                    BOOLEAN ExtendedVerification);
// Leaves the adapter started but no longer initialized; Stop is the step that takes it back to
// stopped.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_SHUTDOWN)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
// Enable and Disable are bit masks in the style of ReceiveFilterMask. A bit present in both ends
// up disabled.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE_FILTERS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                                              UINT32 Disable, BOOLEAN ResetMCastFilter,
                                                              UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter);
// With Reset TRUE the permanent address is restored and New is not used.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATION_ADDRESS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                              EFI_MAC_ADDRESS *New);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATISTICS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                         UINTN *StatisticsSize, VOID *StatisticsTable);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                                              EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC);
// ReadWrite is TRUE for a read and FALSE for a write, so swapping them would overwrite the
// adapter's NVRAM.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_NVDATA)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite,
                                                     UINTN Offset, UINTN BufferSize, VOID *Buffer);
// Refreshes Mode->MediaPresent where the adapter can detect media.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_GET_STATUS)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                         UINT32 *InterruptStatus, VOID **TxBuf);
// Only queues the packet. Buffer must stay untouched until GetStatus hands its address back
// through TxBuf. A nonzero HeaderSize must equal MediaHeaderSize and asks the driver to build the
// header from the address and protocol arguments.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_TRANSMIT)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                                       UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                                       EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);
// Does not wait: with no packet pending it returns EFI_NOT_READY. BufferSize is the capacity on
// entry and the packet's length on return.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                                      UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                                      EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);

struct _EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_NETWORK_START Start;
  EFI_SIMPLE_NETWORK_STOP Stop;
  EFI_SIMPLE_NETWORK_INITIALIZE Initialize;
  EFI_SIMPLE_NETWORK_RESET Reset;
  EFI_SIMPLE_NETWORK_SHUTDOWN Shutdown;
  EFI_SIMPLE_NETWORK_RECEIVE_FILTERS ReceiveFilters;
  EFI_SIMPLE_NETWORK_STATION_ADDRESS StationAddress;
  EFI_SIMPLE_NETWORK_STATISTICS Statistics;
  EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC MCastIpToMac;
  EFI_SIMPLE_NETWORK_NVDATA NvData;
  EFI_SIMPLE_NETWORK_GET_STATUS GetStatus;
  EFI_SIMPLE_NETWORK_TRANSMIT Transmit;
  EFI_SIMPLE_NETWORK_RECEIVE Receive;
  // An event to wait on for incoming packets, instead of calling Receive in a loop.
  EFI_EVENT WaitForPacket;
  EFI_SIMPLE_NETWORK_MODE *Mode;
};
// The 8-byte Revision and ten function pointers come first: 8 + 10 * 8 = 88.
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, GetStatus) == 88, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Mode) == 120, "simple network layout");
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 128, "simple network layout");
