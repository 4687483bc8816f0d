// EFI_GRAPHICS_OUTPUT_PROTOCOL: the graphics modes of a display.
#pragma once

#include "Uefi/UefiBaseType.h"

// Describes the binary interface through which UEFI firmware exposes a display. A caller reaches
// the current state through the Mode pointer, tries mode numbers below MaxMode with QueryMode, and
// switches with SetMode. Pixels are then drawn either by Blt or by writing to the linear frame
// buffer described in the mode record. Field order and sizes are shared with firmware, so the
// static_asserts stop the build if a layout drifts.
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID \
  {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}}
inline EFI_GUID gEfiGraphicsOutputProtocolGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

typedef struct _EFI_GRAPHICS_OUTPUT_PROTOCOL EFI_GRAPHICS_OUTPUT_PROTOCOL;

typedef struct {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
} EFI_PIXEL_BITMASK;

typedef enum {
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  PixelBltOnly,
  PixelFormatMax
} EFI_GRAPHICS_PIXEL_FORMAT;
// The enum sits inside a structure that firmware fills, so an underlying type of another width
// would move the fields after it.
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4, "pixel format is a 32-bit enum");

typedef struct {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  // Meaningful only when PixelFormat is PixelBitMask; the two 8-bit formats already fix where each
  // colour lies.
  EFI_PIXEL_BITMASK PixelInformation;
  // The stride in pixels, which may exceed HorizontalResolution because of padding. With a stride
  // of 2048 and a visible width of 1920, pixel (10, 2) is at index 2 * 2048 + 10 = 4106.
  UINT32 PixelsPerScanLine;
} EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32, "mode information layout");

typedef struct {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  // Not usable for direct drawing when the format is PixelBltOnly; such a mode is drawn through
  // Blt.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
} EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40, "graphics mode layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8, "graphics mode layout");

// Blue comes first in memory, so a pixel read as a little-endian 32-bit word is 0x00RRGGBB when
// Reserved is zero.
typedef struct {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
} EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

typedef enum {
  EfiBltVideoFill,
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax
} EFI_GRAPHICS_OUTPUT_BLT_OPERATION;

// Info is pool memory the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                   UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                 UINT32 ModeNumber);
// Width, Height and the coordinates are in pixels, but Delta is the length of a BltBuffer row in
// bytes. Zero means the buffer is exactly Width pixels wide; a 100-pixel row needs 400.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                            UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                            UINTN DestinationY, UINTN Width, UINTN Height,
                                                            UINTN Delta);

struct _EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32, "graphics output layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24, "graphics output layout");
