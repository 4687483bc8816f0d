# The files the product downloads: one line per file, "Id|Server|Folder|File|Kind|Entry".
#   Id      the constant the product uses (kRemote<Id>)
#   Server  CLOUD or SERVICE: which base URL and Host setting the file is fetched with
#   Folder  the folder below that base URL (ends with '/')
#   Kind    application (an AArch64 EFI application, started with its load options) or
#           image (a recovery ISO, booted from a RAM disk); each has its signature <File>.RSIG beside it
#   Entry   what starts the download, in the words of the menu
# The product compiles generated/RemoteFiles.h and tools/orvane-check reads
# generated/RemoteFiles.json, both written from this list, so what the check asks a server for is
# what the product asks for.
set(ORVANE_REMOTE_FILES
  "VdiLauncher|CLOUD|vdiboot/efi_staging/arm/|vdilaunch.efi|application|VDI"
  "FieldService|SERVICE|static_file/download2/cloud/production/arm/|KrService.efi|application|Orvane Service"
  "FirmwareRefresh|CLOUD|fwupdate/efi_staging/arm/|FwRefreshA.efi|application|BIOS/Firmware Refresh Service"
  "SeriesTool|CLOUD|efi_staging/arm/|boot_dqsvc.efi|application|second-series machines (no menu)"
  "RecoveryWireless|CLOUD|bimage/wim_staging/|ORX_WinRE_ARM64.ISO|image|Orvane Ravuvar Restore (Ethernet or Wireless)"
  "RecoveryWired|CLOUD|bimage/wim_staging/|ORX_WinPE_ARM64.ISO|image|Orvane Ravuvar Restore (wired)")

set(RemoteFilesHeader "// The files the product downloads (cmake/RemoteFiles.cmake); generated at configure time.
#pragma once
// From the include path, not beside this file: a product variant puts its own settings first there.
#include <ProductConfig.h>
#include \"Uefi.h\"

struct REMOTE_FILE {
  const CHAR16 *FolderUrl;      // base URL and folder, ends with '/'
  const CHAR16 *FileName;
  const CHAR16 *SignatureName;  // FileName.RSIG, in the same folder
  const CHAR8 *Host;            // the Host header it is fetched with
};
")
set(RemoteFilesJson "")
set(ImageFolder "")
foreach(Line IN LISTS ORVANE_REMOTE_FILES)
  string(REPLACE "|" ";" Parts "${Line}")
  list(GET Parts 0 Id)
  list(GET Parts 1 Server)
  list(GET Parts 2 Folder)
  list(GET Parts 3 File)
  list(GET Parts 4 Kind)
  list(GET Parts 5 Entry)
  if(NOT Folder MATCHES "/$" OR NOT Server MATCHES "^(CLOUD|SERVICE)$" OR NOT Kind MATCHES "^(application|image)$")
    message(FATAL_ERROR "cmake/RemoteFiles.cmake: malformed line ${Line}")
  endif()
  if(Kind STREQUAL "image")
    # The ISO sequence fetches every image and its signature from one folder.
    if(NOT ImageFolder STREQUAL "" AND NOT ImageFolder STREQUAL "${Server}|${Folder}")
      message(FATAL_ERROR "cmake/RemoteFiles.cmake: the recovery images must share one folder: ${Line}")
    endif()
    set(ImageFolder "${Server}|${Folder}")
    set(ImageFolderUrl "${Server}_BASE_URL u\"${Folder}\"")
    set(ImageHost "${Server}_HOST")
  endif()
  string(APPEND RemoteFilesHeader "// ${Entry}
inline constexpr REMOTE_FILE kRemote${Id} = {
    .FolderUrl = ${Server}_BASE_URL u\"${Folder}\",
    .FileName = u\"${File}\",
    .SignatureName = u\"${File}.RSIG\",
    .Host = ${Server}_HOST,
};
")
  string(TOLOWER "${Server}" ServerKey)
  if(NOT RemoteFilesJson STREQUAL "")
    string(APPEND RemoteFilesJson ",\n")
  endif()
  string(APPEND RemoteFilesJson "    {\"id\": \"${Id}\", \"server\": \"${ServerKey}\", \"folder\": \"${Folder}\", \"file\": \"${File}\", \"kind\": \"${Kind}\", \"entry\": \"${Entry}\"}")
endforeach()
string(APPEND RemoteFilesHeader "// The folder the recovery images and their signatures are fetched from, and its Host.
inline constexpr const CHAR16 *kRecoveryImageFolderUrl = ${ImageFolderUrl};
inline constexpr const CHAR8 *kRecoveryImageHost = ${ImageHost};
")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/RemoteFiles.h CONTENT "${RemoteFilesHeader}" @ONLY)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/RemoteFiles.json
     CONTENT "{\n  \"files\": [\n${RemoteFilesJson}\n  ]\n}\n" @ONLY)
